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
    const Fst hours = classes::numberField(classes::hoursDigits());
    const Fst minutes = classes::minutesField();
    const Fst seconds = classes::secondsField();
    const Fst clock = kit::optional(chars::dropOptionalSpaces() + kit::remove(kit::accep("Uhr") | kit::accep("h")));
    const auto time = [](const Fst& fields) { return tags::group("time", fields); };
    const Fst pieceColon = tags::token(hours + kit::remove(":") + time(minutes + kit::optional(kit::remove(":") + seconds) + clock));
    // «9.30» is a time after a word that announces one («um 9.30»); with «Uhr» it is sure.
    // Elsewhere it is a decimal or a version («8.05 Bits»).
    const Fst point = hours + kit::remove(".") + time(minutes);
    const Fst announcing = tags::nameToken(kit::unionOf({kit::accep("um"), kit::accep("Um"), kit::accep("ab"), kit::accep("Ab"),
                                                         kit::accep("bis"), kit::accep("gegen"), kit::accep("Gegen"),
                                                         kit::accep("von"), kit::accep("Von"), kit::accep("seit"), kit::accep("Seit")}));
    const Fst piecePoint = kit::weighted(announcing + chars::dropSpaces() + tags::token(point), 0.3F) |
                           tags::token(hours + kit::remove(".") + time(minutes + chars::dropOptionalSpaces() + kit::remove("Uhr")));
    // «14 Uhr»: no minutes to say.
    const Fst pieceHour = tags::token(hours + chars::dropSpaces() + kit::remove("Uhr") + time(tags::fixedField("minutes", "00")));

    std::vector<kit::MapEntry> secondWords;
    for (int n = 1; n <= 59; ++n) {
        secondWords.push_back({std::to_string(n), n == 1 ? "eine Sekunde" : belowThousand(n, "eins") + " Sekunden"});
    }
    // «00» minutes or seconds say nothing.
    const Fst notZero = kit::difference(kit::projectInput(classes::paddedToPlain(59)), kit::accep("00"));
    const Fst readMinutes =
        tags::readField("minutes", kit::remove("00") | (kit::insert(" ") + kit::compose(notZero, kit::compose(classes::paddedToPlain(59), smallNumberWords(59)))));
    const Fst readSeconds =
        tags::readField("seconds", kit::remove("00") | (kit::insert(" und ") + kit::compose(notZero, kit::compose(classes::paddedToPlain(59), kit::stringMap(secondWords)))));
    return {{pieceColon, piecePoint, pieceHour},
            Fst(),
            {},
            {{"hours", tags::readGroup("time", kit::insert(" Uhr") + readMinutes + kit::optional(readSeconds))}}};
}

}  // namespace textnorm::grammars::de
