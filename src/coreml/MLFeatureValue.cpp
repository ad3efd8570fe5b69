/*
 * Converts feature types to and from their numbers and names, and holds one value in a variant
 * that is the sole record of its type. The factories fill the variant, type() reads its index, and
 * the getters return a neutral value when another alternative is held, so a caller tells a real 0
 * from a mismatch by asking type().
 */
#include "coreml/MLFeatureValue.hpp"

namespace coreml {

namespace {
// Both reverse lookups scan this list, so a type left out of it is never found: raw 5 gives
// multiArray, raw 9 nothing.
constexpr std::array<MLFeatureType, 9> allFeatureTypes = {
    MLFeatureType::invalid,    MLFeatureType::int64,      MLFeatureType::double_,
    MLFeatureType::string,     MLFeatureType::image,      MLFeatureType::multiArray,
    MLFeatureType::dictionary, MLFeatureType::sequence,   MLFeatureType::state};
}  // namespace

std::optional<MLFeatureType> featureTypeFromRawValue(std::int32_t raw) {
    for (auto type : allFeatureTypes) {
        if (rawValue(type) == raw) return type;
    }
    return std::nullopt;
}

const char* featureTypeName(MLFeatureType type) {
    switch (type) {
        case MLFeatureType::invalid: return "Invalid";
        case MLFeatureType::int64: return "Int64";
        case MLFeatureType::double_: return "Double";
        case MLFeatureType::string: return "String";
        case MLFeatureType::image: return "Image";
        case MLFeatureType::multiArray: return "MultiArray";
        case MLFeatureType::dictionary: return "Dictionary";
        case MLFeatureType::sequence: return "Sequence";
        case MLFeatureType::state: return "State";
    }
    return "Invalid";
}

std::optional<MLFeatureType> featureTypeFromName(std::string_view name) {
    for (auto type : allFeatureTypes) {
        if (name == featureTypeName(type)) return type;
    }
    return std::nullopt;
}

// A null array leaves the monostate in place, so a value whose type() is multiArray holds a
// non-null pointer; callers dereference it on that ground.
MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) {
    if (array) value_ = std::move(array);
}

MLFeatureValue MLFeatureValue::fromInt64(std::int64_t value) {
    MLFeatureValue result;
    result.value_ = value;
    return result;
}

MLFeatureValue MLFeatureValue::fromDouble(double value) {
    MLFeatureValue result;
    result.value_ = value;
    return result;
}

MLFeatureValue MLFeatureValue::fromString(std::string value) {
    MLFeatureValue result;
    result.value_ = std::move(value);
    return result;
}

MLFeatureType MLFeatureValue::type() const {
    // The cases follow the order of the alternatives in value_ and must change with it; index 0,
    // the monostate, is invalid.
    switch (value_.index()) {
        case 1: return MLFeatureType::multiArray;
        case 2: return MLFeatureType::int64;
        case 3: return MLFeatureType::double_;
        case 4: return MLFeatureType::string;
        default: return MLFeatureType::invalid;
    }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    // The getter returns a reference, so the null result needs an object that outlives the call.
    static const std::shared_ptr<MLMultiArray> none;
    const auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
    return array ? *array : none;
}

std::int64_t MLFeatureValue::int64Value() const {
    const auto* value = std::get_if<std::int64_t>(&value_);
    return value ? *value : 0;
}

double MLFeatureValue::doubleValue() const {
    const auto* value = std::get_if<double>(&value_);
    return value ? *value : 0.0;
}

const std::string& MLFeatureValue::stringValue() const {
    static const std::string none;
    const auto* value = std::get_if<std::string>(&value_);
    return value ? *value : none;
}

}  // namespace coreml
