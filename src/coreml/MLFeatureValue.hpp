#pragma once
// One named value of a model's inputs or outputs: a multi-array, a 64-bit integer, a double
// or a string. A plain value; a multi-array value shares the array (it is not copied).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "coreml/MLMultiArray.hpp"

namespace coreml {

// Raw values as the original runtime numbers them.
enum class MLFeatureType : std::int32_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

constexpr std::int32_t rawValue(MLFeatureType type) { return static_cast<std::int32_t>(type); }
std::optional<MLFeatureType> featureTypeFromRawValue(std::int32_t raw);
// "Int64", "Double", "String", "MultiArray", "State", … as bundle metadata spells them.
const char* featureTypeName(MLFeatureType type);
std::optional<MLFeatureType> featureTypeFromName(std::string_view name);

class MLFeatureValue {
public:
    // An invalid (undefined) value.
    MLFeatureValue() = default;
    // Wraps the array without copying; a null array gives an invalid value.
    MLFeatureValue(std::shared_ptr<MLMultiArray> array);  // NOLINT: implicit by design

    static MLFeatureValue fromMultiArray(std::shared_ptr<MLMultiArray> array) { return MLFeatureValue(std::move(array)); }
    static MLFeatureValue fromInt64(std::int64_t value);
    static MLFeatureValue fromDouble(double value);
    static MLFeatureValue fromString(std::string value);

    MLFeatureType type() const;
    bool isUndefined() const { return type() == MLFeatureType::invalid; }

    // The array, or null when the value is not a multi-array.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    // The number (0 when the value is of another type), or the text ("" likewise).
    std::int64_t int64Value() const;
    double doubleValue() const;
    const std::string& stringValue() const;

private:
    std::variant<std::monostate, std::shared_ptr<MLMultiArray>, std::int64_t, double, std::string> value_;
};

}  // namespace coreml
