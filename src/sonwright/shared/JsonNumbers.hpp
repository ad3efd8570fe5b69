#pragma once
// Writing and reading the numbers of value records in JSON.
//
// Writers refuse NaN and the infinities with EncodingError (JSON cannot carry them back).
// Readers fail with the JSON library's own exceptions (nlohmann::json::exception): a missing
// key, a value that is not a number (booleans included), a non-finite number, or one that does
// not fit the field's type. 32-bit floats are written in their shortest decimal form, so 0.1f
// appears as 0.1 and reads back as the same float. Stateless; any thread.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace sonwright {

struct JsonNumbers {
    JsonNumbers() = delete;

    static void write(nlohmann::ordered_json& object, const std::string& key, double value);
    static void write(nlohmann::ordered_json& object, const std::string& key, float value);

    static double readDouble(const nlohmann::ordered_json& object, const std::string& key);
    static float readFloat(const nlohmann::ordered_json& object, const std::string& key);
    // Absent or null gives nullopt; anything else must be a float as for readFloat.
    static std::optional<float> readOptionalFloat(const nlohmann::ordered_json& object, const std::string& key);
};

}  // namespace sonwright
