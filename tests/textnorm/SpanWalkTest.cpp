/*
 * Drives rewriteLongestSpans with callbacks that either record what they are offered or answer for
 * chosen words, then compares the output and the order of offers. At each token the walk offers
 * the longest span the window allows, then shorter ones. A rewrite that counts takes its whole
 * span and the walk goes on after it; if none counts, the token is kept and the walk moves on by
 * one. The window is measured in tokens, while an offer also reports its length in words.
 */
#include "textnorm/SpanWalk.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(SpanWalk, TheLongestCountingRewriteWins) {
    std::vector<std::string> offered;
    const auto rewrite = [&](const textnorm::SpanOffer& offer) -> std::optional<textnorm::SpanRewriteResult> {
        offered.push_back(std::string(offer.text) + "/" + std::to_string(offer.words) + "/" + std::string(offer.before));
        if (offer.text == "a b c") return textnorm::SpanRewriteResult{"a b c"};  // its own span: does not count
        if (offer.text == "a b") return textnorm::SpanRewriteResult{" \t "};     // only whitespace: does not count
        if (offer.text == "a") return textnorm::SpanRewriteResult{" A "};        // counts, joined untrimmed
        if (offer.text == "c") return textnorm::SpanRewriteResult{"C"};
        return std::nullopt;
    };
    EXPECT_EQ(textnorm::rewriteLongestSpans("a b  c", 3, rewrite), " A  b C");
    // After "a" is taken the walk goes on at "b", and the token before it is reported as the typed
    // "a", not the rewritten " A ". The output has two spaces before "b": one ends the rewrite,
    // the other is the gap between the tokens. The two typed spaces before "c" become one.
    EXPECT_EQ(offered, (std::vector<std::string>{"a b c/3/", "a b/2/", "a/1/", "b c/2/a", "b/1/a", "c/1/b"}));
}

TEST(SpanWalk, WordsAreCountedAcrossTokensOfOneWord) {
    std::vector<std::size_t> counts;
    const auto rewrite = [&](const textnorm::SpanOffer& offer) -> std::optional<textnorm::SpanRewriteResult> {
        counts.push_back(offer.words);
        return std::nullopt;
    };
    // "(a)," is four tokens of one word.
    EXPECT_EQ(textnorm::rewriteLongestSpans("(a), b", 16, rewrite), "(a), b");
    // The first offer is the whole text, since its five tokens fit the window of 16, and it holds
    // two words.
    EXPECT_EQ(counts.front(), 2U);
    EXPECT_EQ(textnorm::rewriteLongestSpans("", 16, rewrite), "");
}

TEST(SpanWalk, RewritesAttachToTheirNeighbours) {
    const auto rewrite = [](const textnorm::SpanOffer& offer) -> std::optional<textnorm::SpanRewriteResult> {
        using textnorm::Attachment;
        if (offer.text == "comma") return textnorm::SpanRewriteResult{",", Attachment::toPrevious};
        if (offer.text == "open") return textnorm::SpanRewriteResult{"(", Attachment::toNext};
        if (offer.text == "close") return textnorm::SpanRewriteResult{")", Attachment::toPrevious};
        if (offer.text == "underscore") return textnorm::SpanRewriteResult{"_", Attachment::toBoth};
        return std::nullopt;
    };
    // The side a rewrite attaches to loses its space: "," closes up to "yes", "(" to "so", and ")"
    // to "so" from the other side. The space between "," and "(" stays because neither attaches
    // towards the other.
    EXPECT_EQ(textnorm::rewriteLongestSpans("yes comma open so close then", 16, rewrite), "yes, (so) then");
    EXPECT_EQ(textnorm::rewriteLongestSpans("mike underscore runs underscore", 16, rewrite), "mike_runs_");
    EXPECT_EQ(textnorm::rewriteLongestSpans("comma open", 16, rewrite), ", (");  // nothing to attach to
    // Only the rewrite moves: a mark typed with spaces keeps them.
    EXPECT_EQ(textnorm::rewriteLongestSpans("yes , open \"x\"", 16, rewrite), "yes , (\"x\"");
}

TEST(SpanWalk, EachSpanSeesTheTokensAroundIt) {
    std::vector<std::string> offered;
    const auto rewrite = [&](const textnorm::SpanOffer& offer) -> std::optional<textnorm::SpanRewriteResult> {
        // Each record reads text|after|preceding|following|sentence size, with a full stop after
        // every listed token.
        std::string seen = std::string(offer.text) + "|" + std::string(offer.after) + "|";
        for (const textnorm::Pretoken& token : offer.preceding) seen += token.text + ".";
        seen += "|";
        for (const textnorm::Pretoken& token : offer.following) seen += token.text + ".";
        seen += "|" + std::to_string(offer.sentence().size());
        offered.push_back(seen);
        return std::nullopt;
    };
    EXPECT_EQ(textnorm::rewriteLongestSpans("it's ten,", 2, rewrite), "it's ten,");
    // Five tokens and a window of two give four pairs and five single tokens, nine offers in all.
    // Preceding tokens are listed in text order and following ones start after the span, so for "s
    // ten" the counts are 2 before, 2 inside and 1 after, which add up to the sentence size of 5.
    EXPECT_EQ(offered, (std::vector<std::string>{"it'|s||s.ten.,.|5", "it|'||'.s.ten.,.|5", "'s|ten|it.|ten.,.|5",
                                                 "'|s|it.|s.ten.,.|5", "s ten|,|it.'.|,.|5", "s|ten|it.'.|ten.,.|5",
                                                 "ten,||it.'.s.||5", "ten|,|it.'.s.|,.|5", ",||it.'.s.ten.||5"}));
}

// A rewrite that keeps the span's words counts, so no shorter span reads part of them.
TEST(SpanWalk, ARewriteMayKeepTheWordsAsSaid) {
    const auto rewrite = [](const textnorm::SpanOffer& offer) -> std::optional<textnorm::SpanRewriteResult> {
        // With the last field true the span's own words are written and the text "ignored" is
        // dropped. Without this answer the two words would be offered singly and come out as "N
        // N".
        if (offer.text == "five ninety") return textnorm::SpanRewriteResult{"ignored", textnorm::Attachment::spaced, true};
        if (offer.text == "five" || offer.text == "ninety") return textnorm::SpanRewriteResult{"N"};
        return std::nullopt;
    };
    EXPECT_EQ(textnorm::rewriteLongestSpans("it was five ninety", 16, rewrite), "it was five ninety");
    EXPECT_EQ(textnorm::rewriteLongestSpans("five", 16, rewrite), "N");
}
