#include "textnorm/itn/Time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace spoken_time = textnorm::itn::time;

TEST(Time, WritesClockTimes) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"five thirty", "05:30"},
        {"five oh five", "05:05"},
        {"six forty five", "06:45"},
        {"five fifty nine", "05:59"},
        {"ten oh five", "10:05"},
        {"ten thirty", none},  // unqualified, ten to twelve take no minute of ten or more
        {"ten thirty p m", "10:30 p.m."},
        {"five sixty", none},
        {"five twenty ten", none},
        {"five oh twelve", none},
        {"twelve", none},
        {"five", none},
        {"twelve a m", "12:00 a.m."},
        {"five p m", "05:00 p.m."},
        {"zero p m", none},  // a lone hour is 1 to 24
        {"twenty five p m", none},
        {"FIVE P M", "05:00 P.M."},
        {"five P M", "05:00 P.M."},
        {"five P m", "05:00 p.m."},
        {"five PM", "05:00 P.M."},
        {"seven in the morning", "07:00 a.m."},
        {"three in the afternoon", "03:00 p.m."},
        {"eight in the evening", "08:00 p.m."},
        {"EIGHT IN THE EVENING", "08:00 p.m."},
        {"seven a m e s t", "07:00 a.m. est"},
        {"seven a m E S T", "07:00 a.m. EST"},
        {"nine thirty a m g m t", "09:30 a.m. gmt"},
        {"nine thirty gmt", "09:30 gmt"},
        {"nine thirty PST", "09:30 PST"},
        {"half past seven", "07:30"},
        {"quarter past thirteen", "13:15"},  // no hour limit in the phrase forms
        {"half past", none},
        {"ten past nine", none},
        {"twelve o'clock", "12:00"},
        {"three oclock p m", "03:00 p.m."},
        {"quarter to six", "05:45"},
        {"a quarter to six", "05:45"},
        {"a quarter past nine", "09:15"},
        {"a quarter", none},
        {"quarter to six p m", "05:45 p.m."},
        {"quarter to one", "12:45"},
        {"quarter to twenty four", "23:45"},
        // «X to Y» is as often a range or a score: a time only when its words say so.
        {"ten to five", none},
        {"twenty five to one", none},
        {"ten to five p m", "04:50 p.m."},
        {"five minutes to six", "05:55"},
        {"twenty five minutes to one", "12:35"},
        {"ten mins to five", "04:50"},
        {"leave at ten to five p m", "leave at 04:50 p.m."},
        {"Leave AT ten to five gmt", "Leave AT 04:50 gmt"},
        {"leave at ten to five", none},  // the words before the minutes need a period or zone
        {"from nine to five p m", none},  // a range
        // With a period or a zone, the words up to a cue before the time stay as typed.
        {"meet at seven fifteen a m", "meet at 07:15 a.m."},
        {"we leave at quarter to six p m", "we leave at 05:45 p.m."},
        {"Call Me By Eleven Thirty PM", "Call Me By 11:30 P.M."},
        {"i have twenty five p m", none},
        {"we work from nine to five p m", none},
        // Readings that would leave the clock are none of these forms.
        {"zero to five", none},
        {"seventy to five", none},
        {"ten to zero", none},
        {"ten to twenty five", none},
        {"quarter to zero", none},
        {"quarter to twenty five", none},
        {"leave at zero to five p m", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(spoken_time::parse(c.text), c.written) << c.text;
}

TEST(Time, FormatsHoursMinutesPeriodAndZone) {
    EXPECT_EQ(spoken_time::format_time(5, 30, "", ""), "05:30");
    EXPECT_EQ(spoken_time::format_time(5, 45, "p.m.", "est"), "05:45 p.m. est");
    EXPECT_EQ(spoken_time::format_time(13, 0, "", "gmt"), "13:00 gmt");
    EXPECT_EQ(spoken_time::format_time(100, 5, "", ""), "100:05");
}

TEST(Time, WordsBeforeTheTimeStayAsTyped) {
    EXPECT_EQ(spoken_time::parse("\u0130stanbul at ten to five p m"), "\u0130stanbul at 04:50 p.m.");
    EXPECT_EQ(spoken_time::parse("\u212Aeep \u0130T ten to five P M"), "\u212Aeep \u0130T 04:50 P.M.");
}

TEST(Time, WithoutAWordThatAnnouncesATimeOnlyMarkedFormsAreTimes) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"five ten", none},
        {"two fifty five", none},
        {"five oh five", none},
        {"five thirty p m", "05:30 p.m."},
        {"seven in the morning", "07:00 a.m."},
        {"nine thirty gmt", "09:30 gmt"},
        {"half past seven", "07:30"},
        {"quarter to six", "05:45"},
        {"ten minutes to five", "04:50"},
        {"twelve o'clock", "12:00"},
        {"ten to five", none},
        {"eleven fifteen", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spoken_time::parse_unannounced(c.text), c.written) << c.text;
        // With such a word, every form the parser knows.
        if (c.written) {
            EXPECT_EQ(spoken_time::parse(c.text), c.written) << c.text;
        }
    }
    EXPECT_EQ(spoken_time::parse("five ten"), "05:10");
}

TEST(Time, WordsBeforeTheSpanDecideTheBareForms) {
    using spoken_time::Cue;
    struct Case { std::string text; Cue cue; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        // «from», «until»: every hour with its minutes, but «X to Y» stays a range.
        {"five ten", Cue::time, "05:10"},
        {"ten thirty", Cue::time, "10:30"},
        {"eleven fifteen", Cue::time, "11:15"},
        {"twelve thirty", Cue::time, "12:30"},
        {"nine to five", Cue::time, none},
        {"nine to five p m", Cue::time, none},  // «from nine to five p m» is a range
        {"five minutes to nine", Cue::time, "08:55"},
        // «at», «it's»: a time of day, «ten to five» too.
        {"ten to five", Cue::timeOfDay, "04:50"},
        {"twenty five to one", Cue::timeOfDay, "12:35"},
        {"eleven fifteen", Cue::timeOfDay, "11:15"},
        {"zero to five", Cue::timeOfDay, none},
        {"ten to twenty five", Cue::timeOfDay, none},
        {"seventy to five", Cue::timeOfDay, none},
        {"five", Cue::timeOfDay, none},
        // Nothing before it: only forms that say they are times.
        {"ten thirty", Cue::none, none},
        {"ten thirty p m", Cue::none, "10:30 p.m."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spoken_time::parse_after(c.text, c.cue), c.written) << c.text << " / " << static_cast<int>(c.cue);
    }
}
