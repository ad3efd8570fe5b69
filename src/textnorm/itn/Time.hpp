#pragma once
// Spoken clock times: a two-digit hour, ":" and a two-digit minute, then a day period and a
// time zone when spoken: «five thirty» becomes «05:30», «quarter to six p m» «05:45 p.m.»,
// «twelve o'clock» «12:00», «seven a m e s t» «07:00 a.m. est». A period spoken in capitals
// is written in capitals («FIVE P M» gives «05:00 P.M.»). Pure functions over tables built
// once, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::time {

// The time class parser: the written time, or nothing.
std::optional<std::string> parse(std::string_view text);

// The time parser where nothing before the words announces a time: the bare «hour minutes»
// («five ten», «two fifty five») is no time then, only forms whose own words say so («five
// thirty p m», «half past seven», «ten to five», «twelve o'clock»).
std::optional<std::string> parse_unannounced(std::string_view text);

// «hh:mm», then one space and the marker and one space and the zone, each when not empty.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view marker, std::string_view zone);

}  // namespace textnorm::itn::time
