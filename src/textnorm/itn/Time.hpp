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

// The time class parser of a whole text: the written time, or nothing. «five ten» is a time,
// «ten thirty» (hours ten to twelve, minutes from ten) is not, nor is «ten to five» without a
// minute word, a period or a zone («five minutes to six», «ten to five p m» are).
std::optional<std::string> parse(std::string_view text);

// What the words before a time in a sentence say about it.
enum class Cue {
    // Nothing: only forms whose own words say they are times («five thirty p m», «half past
    // seven», «five minutes to six», «twelve o'clock»).
    none,
    // A word that opens or closes a range («from», «to», «between») or names a time of day
    // before a counted word: also the bare «hour minutes» of every hour («five ten», «eleven
    // fifteen»), but «nine to five p m» is a range.
    time,
    // Words that name a time of day («at», «it's»): also the bare «ten to five».
    timeOfDay,
};

// The time parser for a span of a sentence after words that say `cue`.
std::optional<std::string> parse_after(std::string_view text, Cue cue);

// parse_after with Cue::none.
std::optional<std::string> parse_unannounced(std::string_view text);

// «hh:mm», then one space and the marker and one space and the zone, each when not empty.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view marker, std::string_view zone);

}  // namespace textnorm::itn::time
