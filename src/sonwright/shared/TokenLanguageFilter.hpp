#pragma once
// Picks, among a decoder's top-K candidate tokens, the best one written in a preferred script.
//
// Stateless; any thread.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "sonwright/shared/Script.hpp"

namespace sonwright {

struct TokenLanguageFilter {
    TokenLanguageFilter() = delete;

    struct Choice {
        int tokenId = 0;
        float probability = 0;
        bool operator==(const Choice&) const = default;
    };

    // Looks at the first n = min(ids, logits) candidates. A candidate is kept when its id is in
    // `vocabulary` and its text, without SentencePiece word-start marks, is empty or made only
    // of scalars `preferredScript` accepts (invalid UTF-8 is accepted by none). Returns the
    // kept candidate with the greatest logit (the earliest on a tie) and its softmax
    // probability over all n logits, kept or not (0 when that cannot be computed); nullopt
    // when nothing is kept.
    static std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                            const std::unordered_map<int, std::string>& vocabulary,
                                            Script preferredScript);

    // Whether `text` with its word-start marks removed is empty or entirely in `script`.
    static bool isWrittenIn(std::string_view text, Script script);
};

}  // namespace sonwright
