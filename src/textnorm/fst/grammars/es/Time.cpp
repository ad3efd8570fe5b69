// Times on the 24-hour clock: «14:30 h», «14:30», «9.30», «9:05», «14:00», «14:30:15» →
// «catorce y treinta», «nueve y cinco», «catorce en punto», «catorce y treinta y quince
// segundos». The hour agrees with «hora»: «la una y diez», «veintiuna y cuarto».

#include <string>
#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

ClassGrammar time(const GeneratorContext&) {
    const Fst hours = classes::hoursField();
    const Fst minutes = classes::minutesField();
    const Fst seconds = classes::secondsField();
    const Fst clock = chars::dropOptionalSpaces() + kit::remove(kit::accep("h") | kit::accep("hs") | kit::accep("horas"));
    const Fst colon = hours + kit::remove(":") + minutes + kit::optional(kit::remove(":") + seconds);
    const Fst point = hours + kit::remove(".") + minutes;
    const Fst pieceColon = tags::token(tags::group("time", colon + kit::optional(clock)));
    // «9.30» is a time where a decimal point would be unusual; with «h» it is sure.
    const Fst piecePoint = kit::weighted(tags::token(tags::group("time", point)), 0.3F) |
                           tags::token(tags::group("time", point + clock));

    const Fst hour = tags::readField("hours", smallNumberWords(24, Form::feminine));
    const Fst readMinutes = kit::insert(" y ") + tags::readField("minutes", smallNumberWords(59));
    std::vector<kit::MapEntry> secondWords;
    for (int n = 1; n <= 59; ++n) {
        secondWords.push_back({std::to_string(n), n == 1 ? "un segundo" : belowThousand(n, Form::masculine) + " segundos"});
    }
    const Fst readSeconds = kit::insert(" y ") + tags::readField("seconds", kit::stringMap(secondWords));
    const Fst verbalize = tags::readGroup(
        "time", hour + kit::unionOf({kit::insert(" en punto"), readMinutes, readMinutes + readSeconds,
                                     kit::insert(" en punto") + readSeconds}));
    return {{pieceColon, piecePoint}, verbalize};
}

}  // namespace textnorm::grammars::es
