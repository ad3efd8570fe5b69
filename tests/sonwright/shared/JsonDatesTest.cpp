/*
 * Checks that time points are written to JSON as UTC text with nine fraction digits and read back
 * as the same instant. Reading is more lenient than writing about fraction length but strict about
 * everything else, and the exception type separates malformed values from dates out of range or
 * keys that are absent.
 */
#include "sonwright/shared/JsonDates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace {

using sonwright::JsonDates;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Adds a time of day to a calendar date, so expected instants don't depend on the parser under
// test.
JsonDates::TimePoint at(std::chrono::sys_days day, std::chrono::system_clock::duration since) {
    return JsonDates::TimePoint(day.time_since_epoch()) + since;
}

TEST(JsonDates, WritesUtcWithNanosecondsAndReadsTheSameInstantBack) {
    using namespace std::chrono;
    const struct {
        JsonDates::TimePoint time;
        const char* text;
    } cases[] = {
        {at(sys_days(2023y / November / 14), 22h + 13min + 20s + 123456789ns), "2023-11-14T22:13:20.123456789Z"},
        {at(sys_days(1970y / January / 1), 0s), "1970-01-01T00:00:00.000000000Z"},
        {at(sys_days(1969y / December / 31), 23h + 59min + 59s + 999999999ns), "1969-12-31T23:59:59.999999999Z"},
        {at(sys_days(2024y / February / 29), 1ns), "2024-02-29T00:00:00.000000001Z"},
    };
    for (const auto& c : cases) {
        Json object = Json::object();
        JsonDates::write(object, "at", c.time);
        EXPECT_EQ(object["at"], c.text);
        EXPECT_EQ(JsonDates::read(Json::parse(object.dump()), "at"), c.time) << c.text;
    }
    // The extreme values catch overflow when the count is split into date and time and then
    // rebuilt.
    for (const auto time : {JsonDates::TimePoint::min(), JsonDates::TimePoint::max()}) {
        Json object = Json::object();
        JsonDates::write(object, "at", time);
        EXPECT_EQ(JsonDates::read(object, "at"), time) << object.dump();
    }
}

TEST(JsonDates, ReadsShorterFractionsAndRefusesAnythingElse) {
    using namespace std::chrono;
    const auto document = Json::parse(R"({"short":"2023-11-14T22:13:20.5Z","whole":"2023-11-14T22:13:20Z"})");
    // The fraction scales by its digit count: ".5" is 500 ms, hence 20500ms for the seconds part.
    EXPECT_EQ(JsonDates::read(document, "short"), at(sys_days(2023y / November / 14), 22h + 13min + 20500ms));
    EXPECT_EQ(JsonDates::read(document, "whole"), at(sys_days(2023y / November / 14), 22h + 13min + 20s));

    // Refused in turn: a blank for the T, February 30, hour 24, a point without digits, ten
    // fraction digits, a missing Z, a numeric offset, empty text and a signed year.
    for (const char* text : {"2023-11-14 22:13:20Z", "2023-02-30T00:00:00Z", "2023-11-14T24:00:00Z",
                             "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z", "2023-11-14T22:13:20",
                             "2023-11-14T22:13:20+01:00", "", "-023-11-14T22:13:20Z"}) {
        EXPECT_THROW((void)JsonDates::read(Json{{"at", text}}, "at"), nlohmann::json::type_error) << text;
    }
    EXPECT_THROW((void)JsonDates::read(Json{{"at", 1.5}}, "at"), nlohmann::json::type_error);
    // Well-formed, but a signed 64-bit count of nanoseconds from 1970 runs out in April 2262.
    EXPECT_THROW((void)JsonDates::read(Json{{"at", "2263-01-01T00:00:00Z"}}, "at"), nlohmann::json::out_of_range);
    EXPECT_THROW((void)JsonDates::read(Json::object(), "at"), nlohmann::json::out_of_range);
}

}  // namespace
