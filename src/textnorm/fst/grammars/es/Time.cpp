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
    const Fst hours = classes::numberField(classes::hoursDigits());
    const Fst minutes = classes::minutesField();
    const Fst seconds = classes::secondsField();
    const Fst clock = chars::dropOptionalSpaces() + kit::remove(kit::accep("h") | kit::accep("hs") | kit::accep("horas"));
    const auto time = [](const Fst& fields) { return tags::group("time", fields); };
    const Fst pieceColon = tags::token(hours + kit::remove(":") + time(minutes + kit::optional(kit::remove(":") + seconds) +
                                                                       kit::optional(clock)));
    // «9.30» is a time after «la» or «las» («a las 9.30»); with «h» it is sure. Elsewhere it
    // is a decimal («8.05 bits»).
    const Fst point = hours + kit::remove(".") + time(minutes);
    const Fst article = tags::nameToken(kit::unionOf({kit::accep("la"), kit::accep("las"), kit::accep("La"), kit::accep("Las")}));
    // With «h» it beats the same decimal read as hours.
    const Fst piecePoint = kit::weighted(article + chars::dropSpaces() + tags::token(point), 0.3F) |
                           kit::weighted(tags::token(hours + kit::remove(".") + time(minutes + clock)), -0.05F);

    std::vector<kit::MapEntry> secondWords;
    for (int n = 1; n <= 59; ++n) {
        secondWords.push_back({std::to_string(n), n == 1 ? "un segundo" : belowThousand(n, Form::masculine) + " segundos"});
    }
    // «00» minutes are «en punto», «00» seconds say nothing.
    const Fst notZero = kit::difference(kit::projectInput(classes::paddedToPlain(59)), kit::accep("00"));
    const auto plainFrom = [&](const Fst& words) { return kit::compose(notZero, kit::compose(classes::paddedToPlain(59), words)); };
    const Fst readMinutes = tags::readField("minutes", kit::cross("00", " en punto") | (kit::insert(" y ") + plainFrom(smallNumberWords(59))));
    const Fst readSeconds = tags::readField("seconds", kit::remove("00") | (kit::insert(" y ") + plainFrom(kit::stringMap(secondWords))));
    return {{pieceColon, piecePoint}, Fst(), {}, {{"hours", tags::readGroup("time", readMinutes + kit::optional(readSeconds))}}};
}

}  // namespace textnorm::grammars::es
