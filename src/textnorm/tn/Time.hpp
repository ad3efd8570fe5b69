#pragma once
// Written clock times read aloud: «3:30» «three thirty», «3:05 pm» «three oh five PM»,
// «15:00» «fifteen o'clock», «14:30:05» «fourteen hours thirty minutes and five seconds»,
// «3pm» «three PM», «3.30 p.m.» «three thirty PM», «10:30 am EST» «ten thirty AM EST».
//
// Hours run to 23 and minutes and seconds to 59; a meridiem does not narrow the hour
// («15:00 pm» «fifteen PM»). Without a colon a meridiem is required: «3.30» and "3" are no
// times. Pure functions over constant tables; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::time {

// «three thirty», «three oh five»; a whole hour is «three o'clock» with `oclock`, else "three".
std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool oclock);

// The value of the trimmed text when it is a non-empty run of ASCII digits that fits 32 bits
// (no sign), else nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The reading of «h:m» or «h:m:s» (pieces trimmed), or nothing; `meridiem` says whether a
// meridiem follows, which drops the o'clock of a whole hour.
std::optional<std::string> spell_colon_time(std::string_view text, bool meridiem);

// The time class parser: the spoken form of the trimmed span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::time
