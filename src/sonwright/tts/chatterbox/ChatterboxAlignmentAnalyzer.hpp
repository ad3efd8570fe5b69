#pragma once
// Watches, token by token, how the Multilingual speech-token model attends to the text and
// edits the next token's logits: the stop token is forbidden while much of the text is
// unspoken, and forced when the alignment shows a long tail after the text was finished,
// earlier text being spoken again, or the same token coming twice in a row.
//
//     ChatterboxAlignmentAnalyzer analyzer(conditioningRows, conditioningRows + textTokens, 6562);
//     analyzer.step(guidedLogits, alignmentRows, lastToken);  // once before each sample
//
// A plain value owned by one synthesis; not for concurrent use.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

class ChatterboxAlignmentAnalyzer {
public:
    // The text occupies attention positions textStart ..< textEnd; eosIndex is the stop
    // token's index in the logits.
    ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd, std::int64_t eosIndex);

    // Appends the rows (cut to the text span, padded with zeros, masked so that the k-th call
    // sees only columns 0 … k), moves the tracked text position, then suppresses or forces the
    // stop token in `logits`. `nextToken` is the token just fed to the model. Rows must hold
    // at least textStart values and eosIndex must lie in `logits` (the loop guarantees both).
    void step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
              std::optional<std::int64_t> nextToken);

    std::int64_t textPosition() const { return textPosition_; }
    bool complete() const { return complete_; }
    std::optional<std::int64_t> completedAt() const { return completedAt_; }
    std::int64_t currentFramePosition() const { return currFramePos_; }
    const std::vector<std::vector<float>>& alignment() const { return alignment_; }
    const std::vector<std::int64_t>& generatedTokens() const { return generatedTokens_; }

    // The logit every other index gets when the stop is forced, and the stop token's then.
    static constexpr float suppressedLogit = -32768.0F;
    static constexpr float forcedLogit = 32768.0F;

private:
    std::vector<float> cutRow(const std::vector<float>& row) const;
    bool longTail(std::int64_t span) const;
    bool alignmentRepetition(std::int64_t span) const;

    std::int64_t textStart_;
    std::int64_t textEnd_;
    std::int64_t eosIndex_;
    std::vector<std::vector<float>> alignment_;
    std::int64_t currFramePos_ = 0;
    std::int64_t textPosition_ = 0;
    bool complete_ = false;
    std::optional<std::int64_t> completedAt_;
    std::vector<std::int64_t> generatedTokens_;
};

}  // namespace sonwright
