/*
 * Moves floating-point numbers and integers between C++ values and JSON, refusing what the target
 * type cannot hold. Writers test for finite values before they touch the object, and widen floats
 * through their shortest decimal text. Keyed readers look the key up, check the JSON type and then
 * convert, throwing an error that names the key or element. The functions returning an optional
 * from a bare value report a misfit as nullopt, and share the float rounding rule with the
 * throwing readers.
 */
#include "sonwright/shared/JsonNumbers.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

#include "sonwright/shared/EncodingError.hpp"

namespace sonwright {

namespace {

using Json = nlohmann::ordered_json;

// Serves error messages; to_chars also spells out NaN and the infinities, which are the values
// reported here.
std::string numberText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The double whose shortest decimal form equals the float's, so that the JSON text stays short.
double widenShortest(float value) {
    // A plain cast of 0.1f gives the double 0.10000000149011612, and JSON would show all those
    // digits. Printing the float as "0.1" and parsing that as a double keeps the short form.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double wide = 0;
    const auto parsed = std::from_chars(buffer, written.ptr, wide);
    return parsed.ec == std::errc() ? wide : static_cast<double>(value);
}

std::string elementName(const std::string& key, std::size_t index) { return key + "[" + std::to_string(index) + "]"; }

// `name` is the key, or key[index] for an array element.
const Json& requireNumber(const Json& value, const std::string& name) {
    // Booleans are a separate JSON type and fail this test. The same reference comes back, so
    // callers can chain the conversion.
    if (!value.is_number()) {
        throw Json::type_error::create(
            302, "type must be number, but is " + std::string(value.type_name()) + " for key \"" + name + "\"", &value);
    }
    return value;
}

const Json& arrayAt(const Json& object, const std::string& key) {
    const auto& value = object.at(key);
    if (!value.is_array()) {
        throw Json::type_error::create(
            302, "type must be array, but is " + std::string(value.type_name()) + " for key \"" + key + "\"", &value);
    }
    return value;
}

[[noreturn]] void throwOutOfRange(const Json& value, const std::string& name, const char* type) {
    throw Json::out_of_range::create(406, "number " + value.dump() + " for key \"" + name + "\" is not a " + type,
                                     &value);
}

double toDouble(const Json& value, const std::string& name) {
    const double number = requireNumber(value, name).get<double>();
    // Parsed JSON holds no infinities or NaN, but a JSON value built in memory can.
    if (!std::isfinite(number)) throwOutOfRange(value, name, "finite 64-bit float");
    return number;
}

// `number` as a float, or nothing past the float range.
std::optional<float> narrowToFloat(double number) {
    // Numbers up to half a step beyond the largest float round to it (the shortest text of
    // that float is such a number); from there on they would round to infinity.
    constexpr double largest = std::numeric_limits<float>::max();
    // The largest float is 2^128 - 2^104 and the step there is 2^104, so half a step is 2^103. A
    // number exactly at the limit is a tie that would round to infinity, hence >= below.
    const double roundingLimit = largest + std::ldexp(1.0, 103);
    if (!std::isfinite(number) || std::fabs(number) >= roundingLimit) return std::nullopt;
    // The largest float is written as 3.4028235e38, slightly above its true value; clamping brings
    // that back to the float itself, with its sign kept.
    if (std::fabs(number) > largest) return static_cast<float>(std::copysign(largest, number));
    return static_cast<float>(number);
}

// Magnitudes too small for a float are not an error; they round toward zero or to a subnormal.
float toFloat(const Json& value, const std::string& name) {
    const auto number = narrowToFloat(requireNumber(value, name).get<double>());
    if (!number) throwOutOfRange(value, name, "finite 32-bit float");
    return *number;
}

template <typename Float>
void writeArray(Json& object, const std::string& key, const std::vector<Float>& values) {
    // The whole input is checked before anything is built, so a throw leaves the object and an
    // earlier value under the key unchanged.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) throw EncodingError::invalidValue(elementName(key, i), numberText(values[i]));
    }
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(values.size());
    for (const Float value : values) {
        if constexpr (std::is_same_v<Float, float>) {
            array.push_back(widenShortest(value));
        } else {
            array.push_back(value);
        }
    }
    // Replaces what the key held; an empty vector is stored as an empty array, not as null.
    object[key] = std::move(array);
}

// Converts in order and stops at the first element that convert refuses, so the caller gets the
// full array or an exception. The element name passed along makes the error point at key[index].
template <typename Float, typename Convert>
std::vector<Float> readArray(const Json& object, const std::string& key, Convert convert) {
    const auto& array = arrayAt(object, key);
    std::vector<Float> values;
    values.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) values.push_back(convert(array[i], elementName(key, i)));
    return values;
}

}  // namespace

void JsonNumbers::write(Json& object, const std::string& key, double value) {
    // Must come before object[key], which would create the key even when the value is then
    // refused.
    if (!std::isfinite(value)) throw EncodingError::invalidValue(key, numberText(value));
    object[key] = value;
}

void JsonNumbers::write(Json& object, const std::string& key, float value) {
    if (!std::isfinite(value)) throw EncodingError::invalidValue(key, numberText(value));
    object[key] = widenShortest(value);
}

void JsonNumbers::write(Json& object, const std::string& key, const std::vector<double>& values) {
    writeArray(object, key, values);
}

void JsonNumbers::write(Json& object, const std::string& key, const std::vector<float>& values) {
    writeArray(object, key, values);
}

double JsonNumbers::readDouble(const Json& object, const std::string& key) { return toDouble(object.at(key), key); }

float JsonNumbers::readFloat(const Json& object, const std::string& key) { return toFloat(object.at(key), key); }

std::int64_t JsonNumbers::readInt64(const Json& object, const std::string& key) {
    const auto& value = requireNumber(object.at(key), key);
    // The parser stores integer literals too large for 64 bits as floats, so those are refused
    // here along with 3.0.
    if (value.is_number_float()) throwOutOfRange(value, key, "64-bit integer");
    // Non-negative literals are parsed as unsigned, so 9223372036854775808 arrives intact and
    // would turn negative in the conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throwOutOfRange(value, key, "64-bit integer");
    }
    return value.get<std::int64_t>();
}

std::vector<double> JsonNumbers::readDoubles(const Json& object, const std::string& key) {
    return readArray<double>(object, key, toDouble);
}

std::vector<float> JsonNumbers::readFloats(const Json& object, const std::string& key) {
    return readArray<float>(object, key, toFloat);
}

std::optional<float> JsonNumbers::readOptionalFloat(const Json& object, const std::string& key) {
    const auto found = object.find(key);
    // An explicit null counts as absent, while a wrong type goes on to readFloat and throws.
    if (found == object.end() || found->is_null()) return std::nullopt;
    return readFloat(object, key);
}

std::optional<std::int64_t> JsonNumbers::int64Value(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    // is_number_integer is true for unsigned values as well; those have returned above, so only
    // signed ones, which fit, get here.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> JsonNumbers::integralInt64Value(const nlohmann::json& value) {
    // Integers skip the double path, since a double cannot hold each integer above 2^53 exactly.
    if (!value.is_number_float()) return int64Value(value);
    const double number = value.get<double>();
    // 2^63 is the first double past the range; every double below it with no fraction fits.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.223372036854775808e18 &&
        number < 9.223372036854775808e18) {
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// Uses the same narrowing as readFloat, but 1e39 gives nullopt here where readFloat throws.
std::optional<float> JsonNumbers::floatValue(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return narrowToFloat(value.get<double>());
}

}  // namespace sonwright
