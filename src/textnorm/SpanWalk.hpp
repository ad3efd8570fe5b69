#pragma once
// The longest-span walk both sentence drivers share.
//
// A sentence is cut into tokens (`pretokenize`); at each position the spans of up to the
// window of tokens are offered to a driver's chain from the longest down, and the first
// rewrite that counts replaces its span. Tokens no rewrite covers come back as they were,
// re-joined by `push_detokenized`. Re-entrant; it keeps nothing between calls.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "textnorm/Pretoken.hpp"

namespace textnorm {

// One span offered to a driver's chain: its text (single spaces where the input had
// whitespace between tokens), its word count (maximal runs of non-whitespace characters), the
// text of the token before it and of the token after it (each empty at that end of the text),
// and every token before it and after it, as typed.
struct SpanOffer {
    std::string_view text;
    std::size_t words;
    std::string_view before;
    std::string_view after = {};
    std::span<const Pretoken> preceding = {};
    std::span<const Pretoken> following = {};

    // Every token of the text: those before the span, the span's and those after it, which
    // the walk cuts from one list.
    std::span<const Pretoken> sentence() const {
        if (preceding.data() == nullptr || following.data() == nullptr) return {};
        return {preceding.data(), following.data() + following.size()};
    }
};

// How a rewrite meets its neighbours: with the space that stood before the span, or attached
// to the text before it (as «,» follows a word), to the text after it (as «(» precedes one),
// or to both (as «_» joins the parts of a name).
enum class Attachment { spaced, toPrevious, toNext, toBoth };

struct SpanRewriteResult {
    std::string text;
    Attachment attachment = Attachment::spaced;
    // The span's own words, kept as said: the answer counts, so that no shorter span reads
    // part of them («five ninety nine» is no 5 and 99).
    bool keepsWords = false;
};

// A driver's chain asked about one span: the span's rewrite, or nothing.
using SpanRewrite = std::function<std::optional<SpanRewriteResult>(const SpanOffer& offer)>;

// The rewritten sentence. `text` is trimmed by the caller; `window` is taken as at least 1.
// A rewrite counts only when, trimmed, it is neither empty nor byte for byte the span (unless
// it keeps the span's words); the first that counts at a position is the longest and stays. Its untrimmed text is joined
// with the space that stood before the span's first token, unless it attaches to a neighbour.
std::string rewriteLongestSpans(std::string_view text, std::size_t window, const SpanRewrite& rewrite);

}  // namespace textnorm
