#pragma once
// Tables of written English and its spoken form through the embedded English grammars (the
// whole road: classify, verbalize, post-process, punctuation).

#include <initializer_list>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

namespace englishgrammarstest {

inline void expectReadings(std::initializer_list<grammartest::Reading> readings) {
    grammartest::expectReadings(textnorm::fst::en::normalize, readings);
}

}  // namespace englishgrammarstest
