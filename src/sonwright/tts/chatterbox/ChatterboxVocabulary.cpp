/*
 * Checks that the ids of a vocabulary and its added tokens can serve as row numbers of a table
 * with the given rows, and throws at the first fault, vocabulary before added tokens.
 */
#include "sonwright/tts/chatterbox/ChatterboxVocabulary.hpp"

#include "sonwright/tts/chatterbox/ChatterboxAddedTokens.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"

namespace sonwright::chatterbox {

void validateIds(const Vocabulary& vocabulary, const ChatterboxAddedTokens& addedTokens, std::int64_t rows,
                 std::string_view prefix) {
    const std::string bound = "outside 0..<" + std::to_string(rows);
    if (const auto* offender = firstOutOfRange(vocabulary, rows)) {
        throw ChatterboxError::malformedAsset(std::string(prefix) + "vocab id " + std::to_string(offender->second) +
                                              " for '" + offender->first + "' " + bound);
    }
    for (const auto& token : addedTokens.tokens()) {
        // Rows count from 0: with 100 rows, id 99 passes and id 100 throws.
        if (token.id < 0 || token.id >= rows) {
            throw ChatterboxError::malformedAsset(std::string(prefix) + "added-token id " + std::to_string(token.id) +
                                                  " for '" + token.content + "' " + bound);
        }
    }
}

}  // namespace sonwright::chatterbox
