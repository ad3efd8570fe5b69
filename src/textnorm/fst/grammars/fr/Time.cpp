// Times: «14h30», «14 h 30», «14:30», «14h», «9h05», «14:30:15» → «quatorze heures trente»,
// «une heure», «vingt et une heures», «quatorze heures trente et quinze secondes», «… et une
// seconde».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar time(const GeneratorContext&) {
    const Fst hours = classes::numberField(classes::hoursDigits());
    const Fst minutes = classes::minutesField();
    const Fst seconds = classes::secondsField();
    const Fst h = chars::dropOptionalSpaces() + kit::remove("h") + chars::dropOptionalSpaces();
    const auto time = [](const Fst& fields) { return tags::group("time", fields); };
    // «14h» has no minutes to say.
    const Fst withH = hours + h + time((minutes + kit::optional(kit::remove("min"))) | tags::fixedField("minutes", "00"));
    const Fst colon = hours + kit::remove(":") + time(minutes + kit::optional(kit::remove(":") + seconds) +
                                                      kit::optional(chars::dropOptionalSpaces() + kit::remove("h")));
    const Fst piece = tags::token(withH | colon);

    // Minutes and seconds are feminine: «vingt et une», «une seconde»; «00» says nothing.
    const Fst notZero = kit::difference(kit::projectInput(classes::paddedToPlain(59)), kit::accep("00"));
    const auto plainFrom = [&](const Fst& words) { return kit::compose(notZero, kit::compose(classes::paddedToPlain(59), words)); };
    const Fst notOne = kit::difference(numbers::integerDigits(2), kit::accep("0") | kit::accep("1"));
    const Fst secondWords = kit::stringMap({{"1", "une seconde"}}) | (kit::compose(notOne, numberWords("une")) + kit::insert(" secondes"));
    const Fst readMinutes = tags::readField("minutes", kit::remove("00") | (kit::insert(" ") + plainFrom(numberWords("une"))));
    const Fst readSeconds = tags::readField("seconds", kit::remove("00") | (kit::insert(" et ") + plainFrom(secondWords)));
    return {{piece}, Fst(), {}, {{"hours", tags::readGroup("time", readMinutes + kit::optional(readSeconds))}}};
}

}  // namespace textnorm::grammars::fr
