/*
 * Keeps two records of a stream in step: a token list with one frame per token, and the transcript
 * as plain strings. The strings hold no link back to the tokens, so taking tokens back means
 * finding their text at the end of a transcript and cutting it off. For that reason
 * dropPreviousTokens has to run before the new window's appendTokens, updateTranscriptionState and
 * setLastWindowRenderedLastWord; after them, the ends it works on would belong to the new window.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowTranscript.hpp"

#include <algorithm>

#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrConfig.hpp"
#include "sonwright/asr/parakeet/tdt/AsrTokenProcessing.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyText.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/NumberText.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

// The words are views into `text`, so they must not outlive it. A run of spaces yields no empty
// word: in "a  b" the second space is found at its own start, which makes end equal to start.
std::vector<std::string_view> spaceSeparatedWords(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string normalizedWord(std::string_view word) {
    return std::string(SentencePieceWords::trimmingWhiteSpaceAndPunctuation(VocabularyText::lowercased(word)));
}

}  // namespace

void SlidingWindowTranscript::dropPreviousTokens(std::int64_t count, const AsrVocabulary& vocabulary) {
    const auto held = static_cast<std::int64_t>(accumulatedTokens_.size());
    // A count that covers the whole list changes nothing, texts included: with 3 tokens held, 2
    // can be dropped but 3 cannot.
    if (count <= 0 || count >= held) return;
    // Copied before the resize, because their text is still to be decoded.
    const std::vector<std::int64_t> dropped(accumulatedTokens_.end() - count, accumulatedTokens_.end());
    accumulatedTokens_.resize(static_cast<std::size_t>(held - count));
    const auto frames = static_cast<std::int64_t>(accumulatedTokenTimestamps_.size());
    accumulatedTokenTimestamps_.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, frames - count)));

    const std::string droppedText = AsrTokenProcessing::convertTokensToText(dropped, vocabulary);
    if (droppedText.empty()) return;
    // The decoded text comes first. The published word is the fallback for a window whose last
    // word was replaced, where the transcript no longer contains what the tokens spell.
    std::vector<std::string> candidates{droppedText};
    if (lastWindowRenderedLastWord_) candidates.push_back(*lastWindowRenderedLastWord_);
    for (const auto& candidate : candidates) {
        // The volatile text is tried first because it holds the newer words. The first removal
        // ends the search, so one call shortens at most one transcript.
        if (removeTrailingWord(volatileTranscript_, candidate) || removeTrailingWord(confirmedTranscript_, candidate)) return;
    }
}

bool SlidingWindowTranscript::removeTrailingWord(std::string& transcript, const std::string& candidate) {
    if (transcript == candidate) {
        transcript.clear();
        return true;
    }
    // The leading space keeps the cut on a word boundary: "cat" comes off "the cat" and leaves
    // "the", but "the concat" stays whole.
    const std::string ending = " " + candidate;
    if (transcript.size() >= ending.size() && transcript.ends_with(ending)) {
        transcript.resize(transcript.size() - ending.size());
        return true;
    }
    return false;
}

void SlidingWindowTranscript::appendTokens(std::span<const std::int64_t> tokens,
                                           std::span<const std::int64_t> absoluteFrames) {
    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
    // Surplus frames are ignored and missing ones padded, so both lists grow by tokens.size().
    // Three tokens with frames 5 and 7 add 5, 7, -1.
    const std::size_t framed = std::min(tokens.size(), absoluteFrames.size());
    accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), absoluteFrames.begin(),
                                       absoluteFrames.begin() + static_cast<std::ptrdiff_t>(framed));
    accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), tokens.size() - framed, -1);
}

void SlidingWindowTranscript::updateTranscriptionState(const std::string& text, bool confirm, float confidence,
                                                       double receivedSeconds, double minContextForConfirmation) {
    // The old volatile text must be moved before it is overwritten. With confirmed "a", volatile
    // "b" and text "c", confirming gives "a b" and "c"; not confirming leaves "a" and gives "b c".
    if (confirm) {
        if (!volatileTranscript_.empty()) {
            if (!confirmedTranscript_.empty()) confirmedTranscript_ += ' ';
            confirmedTranscript_ += volatileTranscript_;
        }
        volatileTranscript_ = text;
        logger_.debug("CONFIRMED (" + NumberText::shortest(confidence) + ", " + NumberText::fixed(receivedSeconds, 1) +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
        return;
    }
    volatileTranscript_ = appendingVolatile(volatileTranscript_, text);
    // Used for the log alone; the decision was already made in `confirm`.
    const std::string reason = receivedSeconds >= minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + NumberText::fixed(receivedSeconds, 1) + "s)";
    logger_.debug("VOLATILE (" + NumberText::shortest(confidence) + "): " + reason + " - updated volatile '" + text + "'");
}

void SlidingWindowTranscript::clearTokens() {
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
}

void SlidingWindowTranscript::clear() {
    clearTokens();
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
}

bool SlidingWindowTranscript::shouldConfirm(double receivedSeconds, float confidence, const SlidingWindowAsrConfig& config) {
    // Widening to double is exact, so a confidence of 0.9f, about 0.89999998, falls short of a
    // 64-bit threshold of 0.9.
    return receivedSeconds >= config.minContextForConfirmation &&
           static_cast<double>(confidence) >= config.confirmationThreshold;
}

std::vector<std::int64_t> SlidingWindowTranscript::applyGlobalFrameOffset(std::span<const std::int64_t> frames,
                                                                          std::int64_t windowStartSample) {
    // A window starting at sample 144000 has offset 112 (112.5 truncated), so its frame 3 becomes
    // 115.
    const std::int64_t offset = windowStartSample / ASRConstants::samplesPerEncoderFrame;
    std::vector<std::int64_t> absolute(frames.begin(), frames.end());
    if (offset != 0) {
        for (auto& frame : absolute) frame += offset;
    }
    return absolute;
}

std::string SlidingWindowTranscript::appendingVolatile(const std::string& current, const std::string& text) {
    if (current.empty()) return text;
    if (text.empty()) return current;
    return current + " " + text;
}

std::optional<std::string> SlidingWindowTranscript::renderedLastWord(
    const std::string& rawText, const std::string& renderedText,
    const std::vector<VocabularyRescorer::RescoringResult>& replacements) {
    const auto rawWords = spaceSeparatedWords(rawText);
    if (rawWords.empty()) return std::nullopt;
    const std::string lastRaw = normalizedWord(rawWords.back());
    // The whole replacement is returned, even when it has several words: if "newyork" became "New
    // York", the result is "New York", while the rendered text's last word would be just "York".
    for (auto replacement = replacements.rbegin(); replacement != replacements.rend(); ++replacement) {
        if (!replacement->shouldReplace || normalizedWord(replacement->originalWord) != lastRaw) continue;
        if (replacement->replacementWord && !replacement->replacementWord->empty()) return *replacement->replacementWord;
        // The newest match decides: if it carries no replacement word, older ones are not
        // consulted and the rendered text supplies the word.
        break;
    }
    const auto renderedWords = spaceSeparatedWords(renderedText);
    if (renderedWords.empty()) return std::nullopt;
    return std::string(renderedWords.back());
}

}  // namespace sonwright
