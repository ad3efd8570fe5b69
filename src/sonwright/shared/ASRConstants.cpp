/*
 * Supplies the punctuation collections and derives frame counts, sample counts and punctuation ids
 * from the fixed figures.
 */
#include "sonwright/shared/ASRConstants.hpp"

#include <cmath>

namespace sonwright {

const std::vector<int>& ASRConstants::punctuationTokens() {
    static const std::vector<int> tokens{7883, 7956, 8020};
    return tokens;
}

const std::set<std::string, std::less<>>& ASRConstants::sentenceFinalPunctuation() {
    static const std::set<std::string, std::less<>> marks{".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
    return marks;
}

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t sampleCount) {
    // A partial frame counts as a whole one: 16000 samples / 1280 = 12.5 gives 13, and 0 gives 0.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleCount) / 1280.0));
}

std::int64_t ASRConstants::minimumRequiredSamples(int sampleRate) {
    return static_cast<std::int64_t>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

std::unordered_set<int> ASRConstants::punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    std::unordered_set<int> ids;
    const auto& marks = sentenceFinalPunctuation();
    for (const auto& [id, text] : vocabulary) {
        // Several ids can match one mark, since "." with and without a word-start mark compare
        // equal here.
        if (marks.find(SentencePieceWords::withoutWordBoundary(text)) != marks.end()) ids.insert(id);
    }
    return ids;
}

}  // namespace sonwright
