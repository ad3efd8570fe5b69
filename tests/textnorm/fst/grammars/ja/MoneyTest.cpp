// Money in the Japanese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(JapaneseMoney, ReadsTheAmountWithItsCurrencyAsCounter) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"¥1,500", "せんごひゃくえん"},
        {"￥4", "よえん"},
        {"$5", "ごドル"},
        {"$1.50", "いちドルごじゅっセント"},
        {"$0.25", "にじゅうごセント"},
        {"$2.00", "にドル"},
        {"$1.5", "いちてんごドル"},
        {"€3", "さんユーロ"},
        {"£10", "じゅうポンド"},
    });
}

#endif
