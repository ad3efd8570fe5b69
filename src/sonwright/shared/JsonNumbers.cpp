#include "sonwright/shared/JsonNumbers.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "sonwright/shared/EncodingError.hpp"

namespace sonwright {

namespace {

std::string numberText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The double whose shortest decimal form equals the float's, so that the JSON text stays short.
double widenShortest(float value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double wide = 0;
    const auto parsed = std::from_chars(buffer, written.ptr, wide);
    return parsed.ec == std::errc() ? wide : static_cast<double>(value);
}

const nlohmann::ordered_json& numberAt(const nlohmann::ordered_json& object, const std::string& key) {
    const auto& value = object.at(key);
    if (!value.is_number()) {
        throw nlohmann::ordered_json::type_error::create(
            302, "type must be number, but is " + std::string(value.type_name()) + " for key \"" + key + "\"", &value);
    }
    return value;
}

[[noreturn]] void throwOutOfRange(const nlohmann::ordered_json& value, const std::string& key, const char* type) {
    throw nlohmann::ordered_json::out_of_range::create(
        406, "number " + value.dump() + " for key \"" + key + "\" is not a finite " + type, &value);
}

}  // namespace

void JsonNumbers::write(nlohmann::ordered_json& object, const std::string& key, double value) {
    if (!std::isfinite(value)) throw EncodingError::invalidValue(key, numberText(value));
    object[key] = value;
}

void JsonNumbers::write(nlohmann::ordered_json& object, const std::string& key, float value) {
    if (!std::isfinite(value)) throw EncodingError::invalidValue(key, numberText(value));
    object[key] = widenShortest(value);
}

double JsonNumbers::readDouble(const nlohmann::ordered_json& object, const std::string& key) {
    const auto& value = numberAt(object, key);
    const double number = value.get<double>();
    if (!std::isfinite(number)) throwOutOfRange(value, key, "64-bit float");
    return number;
}

float JsonNumbers::readFloat(const nlohmann::ordered_json& object, const std::string& key) {
    const auto& value = numberAt(object, key);
    const double number = value.get<double>();
    // Numbers up to half a step beyond the largest float round to it (the shortest text of
    // that float is such a number); from there on they would round to infinity.
    constexpr double largest = std::numeric_limits<float>::max();
    const double roundingLimit = largest + std::ldexp(1.0, 103);
    if (!std::isfinite(number) || std::fabs(number) >= roundingLimit) throwOutOfRange(value, key, "32-bit float");
    if (std::fabs(number) > largest) return static_cast<float>(std::copysign(largest, number));
    return static_cast<float>(number);
}

std::optional<float> JsonNumbers::readOptionalFloat(const nlohmann::ordered_json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return readFloat(object, key);
}

}  // namespace sonwright
