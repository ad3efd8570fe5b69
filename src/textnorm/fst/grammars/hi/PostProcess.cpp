// The post-process grammar: the joined sentence with the space that the join put before a danda
// removed ("है ।" है।), and the one it put between a mark and a closing mark after it ("। ”"
// ।”) or between an opening mark and a mark after it ("“ ‘" “‘): marks written together stay
// together; everything else is copied.

#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;

Fst postProcess(const Hindi& hi) {
    const Fst beforeDanda = kit::cdrewrite(kit::cross(" ", ""), kit::accep(""), kit::accep("।") | kit::accep("॥"));
    const Fst betweenMarks = kit::cdrewrite(kit::cross(" ", ""), hi.punctuationChar, kit::charsOf("”’»›」』）】)]}"));
    const Fst afterOpening = kit::cdrewrite(kit::cross(" ", ""), kit::charsOf("“‘«‹「『（【([{"), hi.punctuationChar);
    return kit::optimize(kit::compose(kit::compose(beforeDanda, betweenMarks), afterOpening));
}

}  // namespace textnorm::grammars::hi
