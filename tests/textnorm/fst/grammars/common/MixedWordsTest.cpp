/*
 * Checks words made of letter and digit runs in turn, with an optional hyphen dropped between
 * them. The two toy runs wrap their text in different brackets, so the output shows where each run
 * began and ended.
 */
#include "textnorm/fst/grammars/common/MixedWords.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/TinyGrammars.hpp"
#include "textnorm/fst/Engine.hpp"

namespace kit = textnorm::grammarkit;
using kit::Fst;

TEST(MixedWords, RunsAlternateAndNeedOneOfEachKind) {
    const Fst letters = kit::insert("<") + kit::plus(kit::charRange(U'A', U'Z')) + kit::insert(">");
    const Fst digits = kit::insert("[") + kit::plus(kit::charRange(U'0', U'9')) + kit::insert("]");
    const auto grammar = testsupport::loadGrammar(textnorm::grammars::mixed::alternatingRuns(letters, digits, kit::optional(kit::remove("-"))));
    const struct {
        // Either kind may come first, but one run alone is refused. X86-64 fails because 86 and 64
        // would be neighbouring digit runs.
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"COVID-19", "<COVID>[19]"},
        {"4G", "[4]<G>"},
        {"X86-64", std::nullopt},  // two runs of one kind never follow each other
        {"A1B2C", "<A>[1]<B>[2]<C>"},
        {"ABC", std::nullopt},
        {"123", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(textnorm::fst::engine::apply(*grammar, c.text), c.expected) << c.text;
}
