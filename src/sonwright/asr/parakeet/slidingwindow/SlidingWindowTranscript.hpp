#pragma once
// What the sliding-window recogniser has made of its stream so far: every token with its
// absolute encoder frame, and the transcript split into confirmed and volatile text.
//
// A window's text always enters as volatile text. A window that meets the confirmation rule
// (enough audio received and a high enough confidence) first moves everything volatile into
// the confirmed text, then becomes the new volatile text; so the confirmed transcript trails
// the newest window by one confirming window. When a window decodes the end of the previous
// one again, the previous tokens and their words come off the end first.
//
// A plain value; not thread-safe. Frames are 80 ms encoder frames (1280 samples) counted
// from the start of the stream.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct SlidingWindowAsrConfig;

class SlidingWindowTranscript {
public:
    const std::vector<std::int64_t>& accumulatedTokens() const { return accumulatedTokens_; }
    // One per token; -1 where a window supplied no frame.
    const std::vector<std::int64_t>& accumulatedTokenTimestamps() const { return accumulatedTokenTimestamps_; }
    const std::string& volatileTranscript() const { return volatileTranscript_; }
    const std::string& confirmedTranscript() const { return confirmedTranscript_; }
    const std::optional<std::string>& lastWindowRenderedLastWord() const { return lastWindowRenderedLastWord_; }

    // Removes the last `count` tokens when 0 < count < the number of tokens, then their text
    // (decoded with `vocabulary`) from the end of the volatile or else the confirmed
    // transcript, as a whole word; failing that, the last word published by the previous
    // window. Transcripts that end in neither stay as they are.
    void dropPreviousTokens(std::int64_t count, const AsrVocabulary& vocabulary);

    // Appends a window's tokens with their absolute frames: all frames when there is one per
    // token, else the first ones and -1 for each missing one.
    void appendTokens(std::span<const std::int64_t> tokens, std::span<const std::int64_t> absoluteFrames);

    // Folds a window's text in: on `confirm` the volatile text moves to the confirmed text and
    // `text` replaces it; otherwise `text` is appended to the volatile text. Logs the decision
    // at debug level with the confidence and the seconds received.
    void updateTranscriptionState(const std::string& text, bool confirm, float confidence, double receivedSeconds,
                                  double minContextForConfirmation);

    void setLastWindowRenderedLastWord(std::optional<std::string> word) { lastWindowRenderedLastWord_ = std::move(word); }

    // The tokens, their frames and the last published word go; the transcripts stay.
    void clearTokens();
    // Everything goes.
    void clear();

    // The confirmation rule: at least the minimum context received, and a confidence (as a
    // 64-bit float) at or above the threshold.
    static bool shouldConfirm(double receivedSeconds, float confidence, const SlidingWindowAsrConfig& config);

    // Window-relative frames to absolute ones: plus windowStartSample / 1280 (truncated).
    static std::vector<std::int64_t> applyGlobalFrameOffset(std::span<const std::int64_t> frames,
                                                            std::int64_t windowStartSample);

    // The two texts joined by one space, leaving out an empty one.
    static std::string appendingVolatile(const std::string& current, const std::string& text);

    // The last word of a window as it was published: the replacement of the last raw word
    // when an applied replacement (searched from the last) replaced it with a non-empty word,
    // else the last word of the rendered text; nothing when either text has no word. Words
    // are compared lower-cased without surrounding punctuation and white space.
    static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                       const std::vector<VocabularyRescorer::RescoringResult>& replacements);

private:
    // Removes `candidate` as the last word of `transcript` (or the whole of it); false when it
    // does not end in it.
    static bool removeTrailingWord(std::string& transcript, const std::string& candidate);

    AppLogger logger_{"SlidingWindowASR"};
    std::vector<std::int64_t> accumulatedTokens_;
    std::vector<std::int64_t> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
};

}  // namespace sonwright
