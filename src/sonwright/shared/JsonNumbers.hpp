#pragma once
// Writing and reading the numbers of value records in JSON.
//
// Writers refuse NaN and the infinities with EncodingError (JSON cannot carry them back); an
// array is refused whole when one element is not finite, naming it as key[index].
// Readers fail with the JSON library's own exceptions (nlohmann::json::exception): a missing
// key (out_of_range), a value that is not a number (type_error; booleans included), a
// non-finite number or one that does not fit the field's type (out_of_range). Integers must be
// written as integers: 3.0 is not a 64-bit integer. 32-bit floats are written in their
// shortest decimal form, so 0.1f appears as 0.1 and reads back as the same float. Stateless;
// any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonwright {

struct JsonNumbers {
    JsonNumbers() = delete;

    static void write(nlohmann::ordered_json& object, const std::string& key, double value);
    static void write(nlohmann::ordered_json& object, const std::string& key, float value);
    static void write(nlohmann::ordered_json& object, const std::string& key, const std::vector<double>& values);
    static void write(nlohmann::ordered_json& object, const std::string& key, const std::vector<float>& values);

    static double readDouble(const nlohmann::ordered_json& object, const std::string& key);
    static float readFloat(const nlohmann::ordered_json& object, const std::string& key);
    static std::int64_t readInt64(const nlohmann::ordered_json& object, const std::string& key);
    // An array of numbers, each read as by readDouble or readFloat.
    static std::vector<double> readDoubles(const nlohmann::ordered_json& object, const std::string& key);
    static std::vector<float> readFloats(const nlohmann::ordered_json& object, const std::string& key);
    // Absent or null gives nullopt; anything else must be a float as for readFloat.
    static std::optional<float> readOptionalFloat(const nlohmann::ordered_json& object, const std::string& key);

    // `value` as a signed 64-bit integer when it is a JSON integer that fits; nullopt for
    // anything else (a fraction, a string, an integer past the range). Never throws.
    static std::optional<std::int64_t> int64Value(const nlohmann::json& value);
    // Like int64Value, but a number written with a fraction part of zero (3.0, 1e3) counts as
    // the integer it equals; fractions, non-numbers and values past the range give nullopt.
    static std::optional<std::int64_t> integralInt64Value(const nlohmann::json& value);
    // `value` as a 32-bit float when it is a number within the float range (rounding as
    // readFloat does); nullopt for anything else. Never throws.
    static std::optional<float> floatValue(const nlohmann::json& value);
};

}  // namespace sonwright
