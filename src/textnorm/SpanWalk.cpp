#include "textnorm/SpanWalk.hpp"

#include <algorithm>
#include <vector>

#include "textnorm/Pretoken.hpp"
#include "textnorm/Text.hpp"

namespace textnorm {

std::string rewriteLongestSpans(std::string_view text, std::size_t window, const SpanRewrite& rewrite) {
    if (text.empty()) return {};
    const std::vector<Pretoken> tokens = pretokenize(text);
    window = std::max<std::size_t>(window, 1);

    std::string out;
    out.reserve(text.size());
    std::string longest;
    std::vector<std::size_t> spanEnds;  // byte length of the span text ending before each token
    std::vector<std::size_t> wordCounts;
    bool attachNext = false;  // the last piece joins the next one without a space
    std::size_t i = 0;
    while (i < tokens.size()) {
        // Every span at i is a prefix of the longest one, so its text is built once.
        const std::size_t last = std::min(tokens.size(), i + window);
        longest.clear();
        spanEnds.clear();
        wordCounts.clear();
        std::size_t words = 0;
        for (std::size_t k = i; k < last; ++k) {
            if (k > i) longest += tokens[k].space_before;
            if (k == i || !tokens[k].space_before.empty()) ++words;
            longest += tokens[k].text;
            spanEnds.push_back(longest.size());
            wordCounts.push_back(words);
        }
        const std::string_view before = i == 0 ? std::string_view() : std::string_view(tokens[i - 1].text);
        std::optional<SpanRewriteResult> candidate;
        std::size_t candidateEnd = i;
        for (std::size_t e = last; e > i && !candidate; --e) {
            const std::string_view span(longest.data(), spanEnds[e - i - 1]);
            const std::string_view after = e < tokens.size() ? std::string_view(tokens[e].text) : std::string_view();
            auto answer = rewrite(SpanOffer{span, wordCounts[e - i - 1], before, after, std::span(tokens).first(i),
                                            std::span(tokens).subspan(e)});
            // Ends are tried from the longest down, so the first answer that counts is the
            // longest and no later one can displace it, whatever its priority.
            if (!answer) continue;
            if (answer->keepsWords) answer->text = span;
            const std::string_view said = trim(answer->text);
            if (said.empty() || (said == span && !answer->keepsWords)) continue;
            candidate = std::move(answer);
            candidateEnd = e;
        }
        std::string_view space = tokens[i].space_before;
        if (attachNext || (candidate && (candidate->attachment == Attachment::toPrevious ||
                                         candidate->attachment == Attachment::toBoth))) {
            space = {};
        }
        if (candidate) {
            push_detokenized(out, space, candidate->text);
            attachNext = candidate->attachment == Attachment::toNext || candidate->attachment == Attachment::toBoth;
            i = candidateEnd;
        } else {
            push_detokenized(out, space, tokens[i].text);
            attachNext = false;
            ++i;
        }
    }
    return out;
}

}  // namespace textnorm
