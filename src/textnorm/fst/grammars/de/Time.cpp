// Times: «14:30 Uhr», «14:30», «9.30 Uhr», «14 Uhr», «14:30:15» → «vierzehn Uhr dreißig»,
// «ein Uhr», «vierzehn Uhr dreißig und fünfzehn Sekunden», «… und eine Sekunde».

#include <string>
#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

ClassGrammar time(const GeneratorContext&) {
    const Fst hours = classes::hoursField();
    const Fst minutes = classes::minutesField();
    const Fst seconds = classes::secondsField();
    const Fst clock = kit::optional(chars::dropOptionalSpaces() + kit::remove(kit::accep("Uhr") | kit::accep("h")));
    const Fst colon = hours + kit::remove(":") + minutes + kit::optional(kit::remove(":") + seconds);
    const Fst point = hours + kit::remove(".") + minutes;
    const Fst pieceColon = tags::token(tags::group("time", colon + clock));
    // «9.30» is a time where a decimal point would be unusual; with «Uhr» it is sure.
    const Fst piecePoint = kit::weighted(tags::token(tags::group("time", point)), 0.3F) |
                           tags::token(tags::group("time", point + chars::dropOptionalSpaces() + kit::remove("Uhr")));
    const Fst pieceHour = tags::token(tags::group("time", hours + chars::dropSpaces() + kit::remove("Uhr")));

    std::vector<kit::MapEntry> secondWords;
    for (int n = 1; n <= 59; ++n) {
        secondWords.push_back({std::to_string(n), n == 1 ? "eine Sekunde" : belowThousand(n, "eins") + " Sekunden"});
    }
    const Fst verbalize = tags::readGroup(
        "time", tags::readField("hours", smallNumberWords(24, "ein")) + kit::insert(" Uhr") +
                    kit::optional(kit::insert(" ") + tags::readField("minutes", smallNumberWords(59))) +
                    kit::optional(kit::insert(" und ") + tags::readField("seconds", kit::stringMap(secondWords))));
    return {{pieceColon, piecePoint, pieceHour}, verbalize};
}

}  // namespace textnorm::grammars::de
