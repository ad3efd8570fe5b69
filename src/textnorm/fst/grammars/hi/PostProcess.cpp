// The post-process grammar: the joined sentence with the space that the join put before a danda
// removed ("है ।" है।), and the one it put between a mark and a closing mark after it ("। ”"
// ।”: marks written together stay together); everything else is copied.

#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;

Fst postProcess(const Hindi& hi) {
    const Fst beforeDanda = kit::cdrewrite(kit::cross(" ", ""), kit::accep(""), kit::accep("।") | kit::accep("॥"));
    const Fst betweenMarks = kit::cdrewrite(kit::cross(" ", ""), hi.punctuationChar, kit::charsOf("”’»›」』）】)]}"));
    return kit::optimize(kit::compose(beforeDanda, betweenMarks));
}

}  // namespace textnorm::grammars::hi
