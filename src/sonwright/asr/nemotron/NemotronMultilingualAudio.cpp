// The audio path of the multilingual recogniser: samples are buffered, cut into chunks that go
// through the chunk pipeline (each with the following chunk as look-ahead when it is already
// buffered whole) and through the blank-span rescue tracker; finishing decodes what is left,
// snapshots the utterance's results and returns its text.

#include <algorithm>
#include <array>

#include "platform/PCMBuffer.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

namespace {

// Divides a chunk's sample count into rescue frames: a chunk of 17,920 samples moves the frame
// cursor by 14. The division is integral, so a remainder would be dropped on every chunk.
constexpr std::int64_t samplesPerWindow = 1'280;
// Consumed samples are dropped once more than this many chunks lie before the read position.
constexpr std::size_t chunksBeforeCompaction = 16;

}  // namespace

// One decode route is enough: any of the three joined models, or the separate decoder and joint
// together. Only finishing asks for the tokenizer, because processing a chunk does not need text.
void StreamingNemotronMultilingualAsrManager::requireReadyLocked(bool needsTokenizer) const {
    const auto& m = fields_->models;
    const bool decodePath = m.decoderJoint || m.decoderJointNoEncProj || m.decoderJointArgmax || (m.decoder && m.joint);
    if (!m.melExtractor || !m.encoder || !decodePath || (needsTokenizer && !m.tokenizer)) {
        throw ASRError::notInitialized();
    }
}

// Only buffers, with no readiness check, so audio may arrive before the models do. It is decoded
// by the next process or finish call.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    const auto held = lock("appendAudio");
    const auto samples = fields_->audioConverter.resampleBuffer(buffer);
    fields_->audioBuffer.insert(fields_->audioBuffer.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::PCMBuffer& audioBuffer) {
    const auto held = lock("process");
    const auto samples = fields_->audioConverter.resampleBuffer(audioBuffer);
    // Checked before the insert, so a call that throws here leaves the buffer unchanged.
    requireReadyLocked(false);
    fields_->audioBuffer.insert(fields_->audioBuffer.end(), samples.begin(), samples.end());
    decodeWholeChunksLocked();
    return "";
}

// Takes the samples as they are, without the converter, so they must already have the format that
// the other overload gets from resampling. The returned string is always empty; text comes from
// getPartialTranscript or finish.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    const auto held = lock("process");
    requireReadyLocked(false);
    fields_->audioBuffer.insert(fields_->audioBuffer.end(), samples.begin(), samples.end());
    decodeWholeChunksLocked();
    return "";
}

// Relies on each decoded chunk moving audioBufferOffset on by one length, which also ends the
// loop. With a length of 100 and 250 samples buffered, the chunk at 0 gets 100 to 199 as
// look-ahead, the chunk at 100 gets none because only 50 samples follow it, and those 50 stay
// buffered.
void StreamingNemotronMultilingualAsrManager::decodeWholeChunksLocked() {
    Fields& f = *fields_;
    const auto length = static_cast<std::size_t>(f.config.chunkSamples());
    while (f.audioBuffer.size() - f.audioBufferOffset >= length) {
        const std::size_t offset = f.audioBufferOffset;
        std::optional<std::span<const float>> next;
        if (f.audioBuffer.size() - offset >= 2 * length) {
            next = std::span<const float>(f.audioBuffer).subspan(offset + length, length);
        }
        decodeBufferedChunkLocked(offset, next);
        // Erasing moves all the samples that remain, so it waits until the offset passes 16
        // chunks; counted from offset 0, that is after the 17th. It must follow the decode, since
        // the chunk and look-ahead spans point into this buffer.
        if (f.audioBufferOffset > chunksBeforeCompaction * length) {
            f.audioBuffer.erase(f.audioBuffer.begin(), f.audioBuffer.begin() + static_cast<std::ptrdiff_t>(f.audioBufferOffset));
            f.audioBufferOffset = 0;
        }
    }
}

// One chunk of the buffer at `offset` through the pipeline and the rescue tracker. A chunk that
// fails stays pending; once it is decoded the read position moves past it before anything that
// fails later is reported, so that it is never decoded twice.
void StreamingNemotronMultilingualAsrManager::decodeBufferedChunkLocked(std::size_t offset,
                                                                        std::optional<std::span<const float>> next) {
    Fields& f = *fields_;
    const auto length = static_cast<std::size_t>(f.config.chunkSamples());
    // Read once before decoding, so that the cursor step and the span update below follow the same
    // decision.
    const bool tracking = rescueTrackingActiveLocked();
    const std::int64_t chunkStartFrame = f.rescueFrameCursor;
    const auto chunk = std::span<const float>(f.audioBuffer).subspan(offset, length);
    // A throw here leaves the offset and the cursor untouched. A returned error means the chunk
    // was decoded, so it is held until the bookkeeping is done.
    const auto afterChunkError = processChunkLocked(chunk, next);
    if (tracking) f.rescueFrameCursor += static_cast<std::int64_t>(length) / samplesPerWindow;
    f.audioBufferOffset = offset + length;
    if (tracking) updateRescueSpansLocked(chunk, chunkStartFrame);
    if (afterChunkError) std::rethrow_exception(afterChunkError);
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    const auto held = lock("finish");
    return finishLocked();
}

// The caller holds the lock. The tokenizer is required up front, so a missing one throws before
// any audio is consumed.
std::string StreamingNemotronMultilingualAsrManager::finishLocked() {
    requireReadyLocked(true);
    Fields& f = *fields_;
    // Every whole chunk first: audio appended without processing is decoded, not dropped.
    decodeWholeChunksLocked();
    const auto length = static_cast<std::size_t>(f.config.chunkSamples());
    const std::size_t remaining = f.audioBuffer.size() - f.audioBufferOffset;
    if (remaining > 0) {
        // Fewer than one chunk's samples remain after the loop, so this only grows the buffer:
        // with a length of 100 and 30 left, 70 zeros are added.
        f.audioBuffer.resize(f.audioBufferOffset + length, 0.0f);
        decodeBufferedChunkLocked(f.audioBufferOffset, std::nullopt);
    }
    f.audioBuffer.clear();
    f.audioBufferOffset = 0;

    // No later chunk can close a span that is still open, so it is closed before the ids are
    // decoded and counted; whatever this changes in them still reaches the result.
    if (f.blankRescueEnabled && f.rescueRmsThreshold > 0 && f.rescueSpanOpen) closeSpanAndMaybeRescueLocked();

    const auto decoded = f.models.tokenizer->decode(f.accumulatedTokenIds);
    // The first detection wins, including one made earlier by getPartialTranscript.
    if (!f.firstDetectedLanguage) f.firstDetectedLanguage = decoded.detectedLanguage;
    f.lastFinishTokenCount = static_cast<std::int64_t>(f.accumulatedTokenIds.size());
    f.lastFinishDetectedLanguage = f.firstDetectedLanguage;
    f.lastFinishProcessedChunks = f.processedChunks;
    f.lastFinishTokenTimings = std::move(f.accumulatedTokenTimings);
    f.accumulatedTokenIds.clear();
    // The move above leaves this list in an unspecified state; clearing makes it surely empty for
    // the next utterance.
    f.accumulatedTokenTimings.clear();
    if (f.vocabularyBias) f.vocabularyBias->resetMatchState();
    if (!f.appendTerminalPunctuation) return decoded.text;
    return tidyTerminalPunctuation(decoded.text, f.lastFinishDetectedLanguage);
}

StreamingNemotronMultilingualAsrManager::FinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    const auto held = lock("finishWithTokenTimings");
    // Finishing and copying the timings share one lock, so another finish cannot replace them in
    // between.
    std::string text = finishLocked();
    return {std::move(text), fields_->lastFinishTokenTimings};
}

// Decodes all ids gathered so far on each call and consumes none. The text is not tidied, so it
// can differ from what finish returns.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    const auto held = lock("getPartialTranscript");
    Fields& f = *fields_;
    if (!f.models.tokenizer) return "";
    auto decoded = f.models.tokenizer->decode(f.accumulatedTokenIds);
    if (!f.firstDetectedLanguage) f.firstDetectedLanguage = decoded.detectedLanguage;
    return std::move(decoded.text);
}

// Covers the running utterance only; finishing empties this list.
std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    const auto held = lock("getTokenTimings");
    return fields_->accumulatedTokenTimings;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    const auto held = lock("lastDecodeStats");
    const Fields& f = *fields_;
    return {f.lastFinishTokenCount, f.lastFinishDetectedLanguage, f.lastFinishProcessedChunks};
}

// "  hello world " becomes "Hello world.", while blank text comes back unchanged, spaces included.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(
    std::string_view text, const std::optional<std::string>& language) {
    static constexpr std::array<std::string_view, 7> terminalMarks{".", "!", "?", "\u3002", "\uFF01", "\uFF1F",
                                                                   "\u2026"};
    const std::string_view trimmed = UnicodeText::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::string(text);
    const auto characters = StringUtils::characterViews(trimmed);
    std::string result = UnicodeCharacter::uppercased(characters.front());
    // Skips the original first character by its own byte size, since its uppercase form may have a
    // different length.
    result.append(trimmed.substr(characters.front().size()));
    if (std::ranges::find(terminalMarks, characters.back()) == terminalMarks.end()) {
        // A prefix test, so "zh-CN" counts as well; with no language the mark is ".".
        const bool ideographic = language && (language->starts_with("zh") || language->starts_with("ja"));
        result += ideographic ? "\u3002" : ".";
    }
    return result;
}

}  // namespace sonwright
