// Window-by-window transcription for callers that slide their own windows over audio, and the
// reconciliation of a window's first words with the words already committed.
#include <algorithm>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

// An id that the vocabulary does not know gives an empty piece instead of being skipped. The
// result therefore has one entry per id, and an index found in the pieces can be used on the
// tokens and frames as well.
std::vector<std::string> piecesOf(const AsrVocabulary& vocabulary, std::span<const std::int64_t> ids) {
    std::vector<std::string> pieces;
    pieces.reserve(ids.size());
    for (const auto id : ids) {
        const std::string* piece = findPiece(vocabulary, id);
        pieces.push_back(piece ? *piece : std::string());
    }
    return pieces;
}

}  // namespace

// This and the next members up to reconcileFinalWindowSeam only forward. The word rules live in
// SentencePieceWords and the seam rules in WindowSeam, so a change of behaviour belongs there;
// transcribeChunk calls WindowSeam directly and would not see a change made here.
std::string AsrManager::wordCore(std::span<const std::string> pieces) { return SentencePieceWords::wordCore(pieces); }

std::optional<std::int64_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    return WindowSeam::trailingWordStartIndex(pieces);
}

bool AsrManager::isPunctuationPiece(const std::string& piece) { return SentencePieceWords::isPunctuationPiece(piece); }

bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, std::size_t index) {
    return SentencePieceWords::startsWordPiece(pieces, index);
}

std::size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, std::size_t from) {
    return SentencePieceWords::wordExtent(pieces, from);
}

std::vector<AsrManager::WordRecord> AsrManager::words(const std::vector<std::string>& pieces,
                                                      const std::vector<std::int64_t>& timestamps, std::size_t upTo) {
    return WindowSeam::words(pieces, timestamps, upTo);
}

std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    return WindowSeam::firstWordPieces(pieces);
}

AsrManager::SeamReconciliation AsrManager::reconcileFinalWindowSeam(const SeamReconciliationInput& input) {
    return WindowSeam::reconcile(input);
}

// Decodes one window, settles the word cut by the window border, then removes leading tokens that
// repeat the committed ones. previousTokenTimestamps are global frames, while the returned
// timestamps stay relative to the window, so the caller adds globalFrameOffset to them.
// previousTokens is not modified: the caller has to take droppedPreviousTokens off the end of its
// own list.
AsrManager::ChunkTranscription AsrManager::transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                                           const std::vector<std::int64_t>& previousTokens,
                                                           const std::optional<std::vector<std::int64_t>>& previousTokenTimestamps,
                                                           std::int64_t globalFrameOffset, bool isLastChunk,
                                                           std::optional<Language> language, std::stop_token stop) {
    const auto vocabulary = this->vocabulary();
    FrameAlignedAudio aligned = FrameAlignedAudio::make(samples, previousTokens.empty());
    if (aligned.samples.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
        aligned.samples.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    }

    // Committed frames given as an empty list carry no seam information: they count as not
    // given (there is no largest committed frame to take).
    const bool haveFrames = previousTokenTimestamps.has_value() && !previousTokenTimestamps->empty();
    // Seam handling needs both committed tokens and their frames. Without them the window
    // continues from the decoder state passed in, and only the duplicate removal at the end can
    // shorten the result.
    const bool prepareSeam = !previousTokens.empty() && haveFrames;
    std::optional<std::size_t> trailingIndex;
    AsrManager::InferenceRequest request;
    request.originalLength = aligned.frameAlignedLength;
    request.isLastChunk = isLastChunk;
    request.language = language;
    if (prepareSeam) {
        const auto& frames = *previousTokenTimestamps;
        // The latest committed frame is the fallback seam, used when the lists differ in length or
        // no trailing word start is found.
        std::int64_t seamFrame = *std::max_element(frames.begin(), frames.end());
        // Equal lengths are required because an index found among the tokens is used on the
        // frames. When it is found, the seam moves back to the start of the last committed word,
        // so that the word can be heard again as a whole.
        if (frames.size() == previousTokens.size()) {
            if (const auto index = WindowSeam::trailingWordStartIndex(piecesOf(*vocabulary, previousTokens))) {
                trailingIndex = static_cast<std::size_t>(*index);
                seamFrame = frames[*trailingIndex];
            }
        }
        // The caller's state is replaced here, since this window is decoded from its first frame,
        // over audio whose tokens may already be committed. A state carried over from the previous
        // window would not match that position.
        decoderState = TdtDecoderState::make(decoderLayerCount());
        // The global seam frame is made relative to the window and moved 5 frames earlier. Seam
        // frame 130 with offset 100 gives 25; seam frame 103 would give -2 and is held at 0.
        request.emitTokensAfterGlobalFrame = std::max<std::int64_t>(0, seamFrame - globalFrameOffset - 5);
        request.initialTimeIndexOverride = 0;
    }

    const InferenceResult decoded = executeMLInferenceWithTimings(aligned.samples, decoderState, request, stop);
    const TdtHypothesis& hypothesis = decoded.hypothesis;
    ChunkTranscription result;
    result.tokens = hypothesis.ySequence;
    result.timestamps = hypothesis.timestamps;
    result.confidences = hypothesis.tokenConfidences;
    result.encoderSequenceLength = decoded.encoderSequenceLength;

    // Until a seam has been reconciled, the duplicate search compares against all committed
    // tokens.
    std::vector<std::int64_t> contextTokens = previousTokens;
    std::optional<std::vector<std::int64_t>> contextFrames =
        haveFrames ? previousTokenTimestamps : std::optional<std::vector<std::int64_t>>();
    if (trailingIndex) {
        std::vector<std::int64_t> globalFrames;
        // The committed frames are global, so the frames of this window are shifted before the two
        // are compared. result.timestamps itself is left relative.
        for (const auto frame : result.timestamps) globalFrames.push_back(frame + globalFrameOffset);
        std::vector<std::int64_t> suppressedFrames;
        for (const auto frame : hypothesis.suppressedTimestamps) suppressedFrames.push_back(frame + globalFrameOffset);
        const auto currentPieces = piecesOf(*vocabulary, result.tokens);
        const auto previousPieces = piecesOf(*vocabulary, previousTokens);
        const auto suppressedPieces = piecesOf(*vocabulary, hypothesis.suppressedTokens);
        // The suppressed tokens are passed along so that reconcile can also see what was decoded
        // but held back by the emission threshold. jitterFrames has the same value as the 5 frames
        // taken off that threshold, but the two are separate literals.
        const auto seam = WindowSeam::reconcile({.previousTokens = previousTokens,
                                                 .previousTimestamps = *previousTokenTimestamps,
                                                 .trailingWordStart = static_cast<std::int64_t>(*trailingIndex),
                                                 .currentTokens = result.tokens,
                                                 .currentTimestamps = globalFrames,
                                                 .currentPieces = currentPieces,
                                                 .previousPieces = previousPieces,
                                                 .suppressedPieces = suppressedPieces,
                                                 .suppressedTimestamps = suppressedFrames,
                                                 .jitterFrames = 5,
                                                 .frameTolerance = 10});
        // Tokens, timestamps and confidences are parallel lists, so the same number of entries
        // leaves the front of each. The minimum keeps erase within a list that is shorter than the
        // drop.
        if (seam.droppedCurrent > 0) {
            const auto drop = static_cast<std::ptrdiff_t>(seam.droppedCurrent);
            result.tokens.erase(result.tokens.begin(), result.tokens.begin() + std::min<std::ptrdiff_t>(drop, result.tokens.size()));
            result.timestamps.erase(result.timestamps.begin(),
                                    result.timestamps.begin() + std::min<std::ptrdiff_t>(drop, result.timestamps.size()));
            if (!result.confidences.empty()) {
                result.confidences.erase(result.confidences.begin(),
                                         result.confidences.begin() +
                                             std::min<std::ptrdiff_t>(drop, result.confidences.size()));
            }
        }
        result.droppedPreviousTokens = seam.droppedPrevious;
        // The last committed word has been settled by the seam, so it is left out of the duplicate
        // search. With 12 committed tokens and a trailing word starting at index 9, tokens 0 to 8
        // remain. If the word starts at index 0, nothing remains and the search is skipped.
        contextTokens.assign(previousTokens.begin(), previousTokens.begin() + static_cast<std::ptrdiff_t>(*trailingIndex));
        contextFrames = std::vector<std::int64_t>(previousTokenTimestamps->begin(),
                                                  previousTokenTimestamps->begin() +
                                                      static_cast<std::ptrdiff_t>(*trailingIndex));
        if (seam.droppedPrevious > 0 || seam.droppedCurrent > 0) {
            logger_.debug("Window seam: dropped " + std::to_string(seam.droppedPrevious) +
                          " trailing previous token(s), " + std::to_string(seam.droppedCurrent) +
                          " leading current token(s)");
        }
    }

    if (!contextTokens.empty() && !result.tokens.empty()) {
        std::optional<std::vector<std::int64_t>> currentFrames;
        // Frames are supplied for both sides or for neither. They are built anew here because the
        // seam may have shortened result.timestamps.
        if (contextFrames) {
            std::vector<std::int64_t> shifted;
            for (const auto frame : result.timestamps) shifted.push_back(frame + globalFrameOffset);
            currentFrames = std::move(shifted);
        }
        const auto punctuation = snapshot().punctuationTokenIds;
        // The tolerance of 10 frames applies whenever a seam was prepared, even if no trailing
        // word was found and the whole committed list is still the context.
        const auto deduplicated =
            removeDuplicateTokenSequence(contextTokens, result.tokens, 12, contextFrames, currentFrames,
                                         prepareSeam ? 10 : ASRConstants::duplicateFrameTolerance, *punctuation);
        result.tokens = deduplicated.deduped;
        // deduped has already lost its leading tokens, so only the parallel lists are cut here:
        // with 3 of 20 tokens removed, 17 entries stay in each full list.
        if (deduplicated.removedCount >= 1) {
            const auto drop = static_cast<std::ptrdiff_t>(deduplicated.removedCount);
            result.timestamps.erase(result.timestamps.begin(),
                                    result.timestamps.begin() + std::min<std::ptrdiff_t>(drop, result.timestamps.size()));
            result.confidences.erase(result.confidences.begin(),
                                     result.confidences.begin() +
                                         std::min<std::ptrdiff_t>(drop, result.confidences.size()));
        }
    }
    return result;
}

}  // namespace sonwright
