// Measures: a number and a unit from data/units.tsv, with or without a space ("5 kg", "50%",
// "-5°C", "2.5 km", "1/2 kg"): पाँच किलोग्राम, पचास प्रतिशत, माइनस पाँच डिग्री सेल्सियस.
// Hindi units keep one form after every number.
//
//   tokens { measure { decimal { integer_part: "2" fractional_part: "5" } units: "km" } }

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar measures(const Hindi& hi) {
    const Fst units = hi.context.table("units.tsv");
    // A factor written against its number, "1.25×" एक दशमलव दो पाँच गुना; apart from it («1 x 2»)
    // the sign is a product or a size and stays.
    const Fst times = field("units", kit::cross(kit::accep("×") | kit::accep("x"), kit::accep("×")));
    ClassGrammar grammar;
    grammar.classify = kit::weighted(
        token(group("measure", numberGroup(hi) + ((hi.optionalSpace + field("units", kit::projectInput(units))) | times))),
        Weights::specific);
    grammar.verbalize = readToken(readGroup(
        "measure", readNumberGroup(hi) + kit::insert(" ") + (readField("units", units) | readField("units", kit::cross("×", "गुना")))));
    return grammar;
}

}  // namespace textnorm::grammars::hi
