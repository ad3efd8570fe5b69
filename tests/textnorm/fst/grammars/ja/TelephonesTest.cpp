// Telephone numbers in the Japanese grammars.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(JapaneseTelephones, AreReadDigitByDigitWithNoBetweenTheGroups) {
    grammartest::expectReadings(textnorm::fst::ja::normalize, {
        {"03-1234-5678", "ゼロさんのいちにさんよんのごろくななはち"},
        {"090-1234-5678", "ゼロきゅうゼロのいちにさんよんのごろくななはち"},
        {"09012345678", "ゼロきゅうゼロいちにさんよんごろくななはち"},
        {"0120-123-456", "ゼロいちにゼロのいちにさんのよんごろく"},
        {"+81 90-1234-5678", "プラスはちいちのきゅうゼロのいちにさんよんのごろくななはち"},
    });
}

#endif
