#pragma once
// Tables of texts and their spoken forms for the tests of one language's embedded grammars,
// run through the library's C interface as a synthesis front end calls it.

#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/nemo.h"

namespace grammartest {

using SpokenCase = Reading;

inline std::string spokenIn(const char* language, const std::string& text) {
    char* result = nemo_tn_fst(text.c_str(), language);
    if (result == nullptr) return "(null)";
    std::string spoken(result);
    nemo_free_string(result);
    return spoken;
}

inline void expectSpoken(const char* language, std::initializer_list<SpokenCase> cases) {
    expectReadings([language](std::string_view text) { return spokenIn(language, std::string(text)); }, cases);
}

}  // namespace grammartest
