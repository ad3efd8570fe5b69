// The post-process grammar: the joined sentence with the space that the join put before a danda
// removed ("है ।" है।); everything else is copied.

#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;

Fst postProcess(const Hindi&) {
    return kit::cdrewrite(kit::cross(" ", ""), kit::accep(""), kit::accep("।") | kit::accep("॥"));
}

}  // namespace textnorm::grammars::hi
