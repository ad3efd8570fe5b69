// The post-process grammar: tidies the joined spoken sentence. The article before a number
// follows the number's spoken sound: "a 8 hour day" is spoken "an eight hour day", "a 11" "an
// eleven".

#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;

Fst postProcess(const English& en) {
    (void)en;
    const Fst before = kit::textStart() | kit::accep(" ") | kit::accep("(") | kit::accep("\"");
    const Fst vowelNumber = kit::accep(" ") + (kit::accep("eight") | kit::accep("eleven"));
    return kit::cdrewrite(kit::cross("a", "an") | kit::cross("A", "An"), before, vowelNumber);
}

}  // namespace textnorm::grammars::en
