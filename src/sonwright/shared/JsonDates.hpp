#pragma once
// Writing and reading instants of time in JSON, as UTC text with nanoseconds:
// "2023-11-14T22:13:20.123456789Z". Every instant of the system clock reads back as itself.
//
// Readers fail with the JSON library's own exceptions (nlohmann::json::exception): a missing
// key (out_of_range), a value that is not such a text (type_error), or a date the system clock
// cannot hold, outside the years 1677 to 2262 (out_of_range). Fewer fraction digits, or none,
// are read too. Stateless; any thread.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>

namespace sonwright {

struct JsonDates {
    JsonDates() = delete;

    using TimePoint = std::chrono::system_clock::time_point;

    static void write(nlohmann::ordered_json& object, const std::string& key, TimePoint time);
    static TimePoint read(const nlohmann::ordered_json& object, const std::string& key);
};

}  // namespace sonwright
