#pragma once
// Tables of texts and their spoken forms for the tests of one language's embedded grammars,
// run through the library's C interface as a synthesis front end calls it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textnorm/nemo.h"

namespace grammartest {

struct SpokenCase {
    const char* written;
    const char* spoken;
};

inline std::string spokenIn(const char* language, const std::string& text) {
    char* result = nemo_tn_fst(text.c_str(), language);
    if (result == nullptr) return "(null)";
    std::string spoken(result);
    nemo_free_string(result);
    return spoken;
}

inline void expectSpoken(const char* language, const std::vector<SpokenCase>& cases) {
    for (const SpokenCase& c : cases) EXPECT_EQ(spokenIn(language, c.written), c.spoken) << "«" << c.written << "»";
}

}  // namespace grammartest
