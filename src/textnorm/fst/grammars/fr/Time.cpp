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
    const Fst hours = classes::hoursField();
    // «:00» and «h00» say nothing.
    const Fst minutes = classes::minutesField();
    const Fst seconds = classes::secondsField();
    const Fst h = chars::dropOptionalSpaces() + kit::remove("h") + chars::dropOptionalSpaces();
    const Fst withH = hours + h + kit::optional(minutes + kit::optional(kit::remove("min")));
    const Fst colon = hours + kit::remove(":") + minutes + kit::optional(kit::remove(":") + seconds) +
                      kit::optional(chars::dropOptionalSpaces() + kit::remove("h"));
    const Fst piece = tags::token(tags::group("time", withH | colon));

    // Hours, minutes and seconds are feminine: «une heure», «vingt et une», «une seconde».
    const Fst notOne = kit::difference(numbers::integerDigits(2), kit::accep("0") | kit::accep("1"));
    const Fst readHours = kit::stringMap({{"0", "zéro heure"}, {"1", "une heure"}}) |
                          (kit::compose(notOne, numberWords("une")) + kit::insert(" heures"));
    const Fst readSeconds = kit::stringMap({{"1", "une seconde"}}) |
                            (kit::compose(notOne, numberWords("une")) + kit::insert(" secondes"));
    const Fst verbalize = tags::readGroup(
        "time", tags::readField("hours", readHours) +
                    kit::optional(kit::insert(" ") + tags::readField("minutes", numberWords("une"))) +
                    kit::optional(kit::insert(" et ") + tags::readField("seconds", readSeconds)));
    return {{piece}, verbalize};
}

}  // namespace textnorm::grammars::fr
