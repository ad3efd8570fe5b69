/*
 * Splits text into plain stretches and added-token ids in one left-to-right pass over its
 * characters. The constructor orders the tokens and their character counts in parallel, so that
 * the first match found in split is also the longest. Text that matches nothing is gathered as a
 * pending range and emitted when a token or the end of the text closes it.
 */
#include "sonwright/tts/chatterbox/ChatterboxAddedTokens.hpp"

#include <algorithm>
#include <numeric>

#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

ChatterboxAddedTokens::ChatterboxAddedTokens(std::vector<Token> tokens) {
    std::vector<std::size_t> lengths;
    // Counted without keeping the characters: a token of a hundred megabytes is counted, not copied.
    for (const auto& token : tokens) lengths.push_back(StringUtils::characterCount(token.content));
    // Indices are sorted instead of tokens, which keeps each length paired with its token: lengths
    // {2, 5, 2} give the order 1, 0, 2.
    std::vector<std::size_t> order(tokens.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    for (const auto i : order) {
        tokens_.push_back(std::move(tokens[i]));
        lengths_.push_back(lengths[i]);
    }
}

std::vector<ChatterboxAddedTokens::Segment> ChatterboxAddedTokens::split(std::string_view text,
                                                                         std::string_view gate) const {
    std::vector<Segment> segments;
    const auto characters = StringUtils::characterViews(text);
    const char* pendingStart = nullptr;  // the text gathered since the last added token
    const auto flush = [&](const char* end) {
        if (pendingStart != nullptr && end > pendingStart) {
            segments.push_back({std::string_view(pendingStart, static_cast<std::size_t>(end - pendingStart)), {}});
        }
        pendingStart = nullptr;
    };
    for (std::size_t i = 0; i < characters.size();) {
        const char* here = characters[i].data();
        std::optional<std::size_t> matched;
        // The gate is compared with the starting character only; the rest of a token is matched in
        // full.
        if (gate.empty() || characters[i] == gate) {
            for (std::size_t t = 0; t < tokens_.size() && !matched; ++t) {
                const std::size_t length = lengths_[t];
                // An empty token would match without advancing `i` and loop forever; a token
                // longer than the remaining text would index past the end.
                if (length == 0 || i + length > characters.size()) continue;
                const auto& last = characters[i + length - 1];
                // The candidate ends on a character boundary, so a token cannot match part of a
                // user-perceived character.
                const std::string_view candidate(here, static_cast<std::size_t>(last.data() + last.size() - here));
                if (candidate == tokens_[t].content) matched = t;
            }
        }
        if (!matched) {
            if (pendingStart == nullptr) pendingStart = here;
            ++i;
            continue;
        }
        // Pending text goes out before the id, which keeps the segments in text order.
        flush(here);
        segments.push_back({{}, tokens_[*matched].id});
        i += lengths_[*matched];
    }
    flush(text.data() + text.size());
    return segments;
}

}  // namespace sonwright
