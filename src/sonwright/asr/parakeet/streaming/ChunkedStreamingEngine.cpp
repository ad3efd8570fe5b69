/*
 * Runs a streaming engine's operations one at a time under a single mutex. Public methods refuse a
 * call from a callback, take the lock and then work through the methods ending in Locked, which
 * expect it to be held. Audio is converted, appended to audioBuffer_ and handed to the engine
 * chunk by chunk as views of that buffer. Callbacks run while the lock is still held, which is why
 * a call back into the engine has to be refused.
 */
#include "sonwright/asr/parakeet/streaming/ChunkedStreamingEngine.hpp"

#include <algorithm>
#include <exception>

#include "platform/ScopeExit.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrUtils.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/ModelHub.hpp"

namespace sonwright {

ChunkedStreamingEngine::ChunkedStreamingEngine(std::string_view typeName, std::string_view callbacks,
                                               std::string loggerName, coreml::MLModelConfiguration configuration)
    : logger_(std::move(loggerName)),
      modelConfiguration_(std::move(configuration)),
      typeName_(typeName),
      callbacks_(callbacks) {}

ChunkedStreamingEngine::~ChunkedStreamingEngine() = default;

// Must come before the lock is taken: a callback runs on the thread that already owns the mutex,
// and locking it again there could not succeed. Calls from other threads pass this check and wait
// for the lock.
void ChunkedStreamingEngine::refuseReentry(const char* operation) const {
    if (!mutex_.heldByCurrentThread()) return;
    throw ASRError::processingFailed(typeName_ + "." + operation + " was called from inside " + callbacks_ +
                                     "; call it after the callback has returned");
}

void ChunkedStreamingEngine::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void ChunkedStreamingEngine::loadModels(std::optional<std::filesystem::path> to,
                                        std::optional<coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler) {
    refuseReentry("loadModels");
    std::lock_guard lock(mutex_);
    // Stored before the download starts, so it stays in force for later loads even if this one
    // fails.
    if (configuration) modelConfiguration_ = std::move(*configuration);
    const Repo repo = modelRepoLocked();
    const std::filesystem::path base = to.value_or(defaultModelsRoot());
    const std::filesystem::path folder = base / folderName(repo);
    // The lock is held through download and load, so other threads' operations, appendAudio
    // included, wait until both are done. The folder given to the loader is the repository's own
    // below `base`.
    ModelHub::loadWithRecovery(repo, base, requiredModelFilesLocked(), std::nullopt, DownloadConfig::defaultConfig,
                               progressHandler, [&] { loadFolderLocked(folder); });
}

void ChunkedStreamingEngine::loadModelsFrom(const std::filesystem::path& folder) {
    refuseReentry("loadModelsFrom");
    std::lock_guard lock(mutex_);
    // Nothing is fetched or retried here; an error from the load goes straight to the caller.
    loadFolderLocked(folder);
}

void ChunkedStreamingEngine::appendAudio(const platform::PCMBuffer& buffer) {
    refuseReentry("appendAudio");
    // Converted before taking the lock: the converter is stateless and may take a while.
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    std::lock_guard lock(mutex_);
    // With several threads appending, samples land in the order the threads get the lock, not the
    // order in which they called.
    audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
}

std::string ChunkedStreamingEngine::process(const platform::PCMBuffer& audioBuffer) {
    refuseReentry("process");
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(audioBuffer, audioConverter_, converted);
    std::lock_guard lock(mutex_);
    // Checked ahead of the insert although the loop checks again: a refused buffer leaves no
    // samples behind, so the caller can submit it again without doubling the audio.
    requireReadyLocked();
    audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
    runChunkLoopLocked();
    return "";
}

void ChunkedStreamingEngine::processBufferedAudio() {
    refuseReentry("processBufferedAudio");
    std::lock_guard lock(mutex_);
    runChunkLoopLocked();
}

void ChunkedStreamingEngine::runChunkLoopLocked() {
    requireReadyLocked();
    const auto chunk = static_cast<std::size_t>(chunkSamplesLocked());
    const auto shift = static_cast<std::size_t>(shiftSamplesLocked());
    // Chunks are read where they lie and the buffer is trimmed once, however the loop ends.
    std::size_t consumed = 0;
    const platform::ScopeExit trim([&] {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    });
    // With chunk 100, shift 80 and 250 samples, the loop decodes 0–100 and 80–180, then stops with
    // 160 consumed because the remaining 90 are less than a chunk. decodeChunkLocked must not
    // resize audioBuffer_, since its span points into it.
    while (audioBuffer_.size() - consumed >= chunk) {
        const ChunkOutcome outcome = decodeChunkLocked(std::span<const float>(audioBuffer_).subspan(consumed, chunk));
        // Advanced after the decode and before the callbacks: a chunk that failed to decode is
        // kept, while one whose callback throws is not decoded twice. The minimum matters when the
        // shift exceeds the chunk: with 110 samples left and a shift of 120, it advances by 110.
        consumed += std::min(shift, audioBuffer_.size() - consumed);
        notifyLocked(outcome);
    }
}

void ChunkedStreamingEngine::owePartialLocked(ChunkOutcome& outcome) const {
    // The transcript is captured now, as a copy. The pointer to partialCallback_ stays good until
    // notifyLocked because the setters need the lock and refuse calls from callbacks.
    if (partialCallback_) outcome.calls.push_back({&partialCallback_, transcriptLocked()});
}

void ChunkedStreamingEngine::notifyLocked(const ChunkOutcome& outcome) const {
    // Every callback owed is made; the first exception passes on afterwards.
    std::exception_ptr first;
    for (const auto& call : outcome.calls) {
        try {
            (*call.callback)(call.transcript);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

std::string ChunkedStreamingEngine::transcriptLocked() const {
    const Tokenizer* tokenizer = tokenizerLocked();
    if (!tokenizer) return "";
    // Decodes the whole token list on each call, so the work grows with the length of the stream.
    return StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer);
}

void ChunkedStreamingEngine::resetCommonStateLocked() {
    // The partial callback and the model configuration are not touched and carry over to the next
    // stream.
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
}

void ChunkedStreamingEngine::reset() {
    refuseReentry("reset");
    std::lock_guard lock(mutex_);
    resetStreamLocked();
}

void ChunkedStreamingEngine::cleanup() noexcept {
    // Being noexcept, this cannot throw the refusal as the other operations do, so it logs and
    // returns.
    if (mutex_.heldByCurrentThread()) {
        logger_.error(typeName_ + ".cleanup was called from inside " + callbacks_ + "; nothing was cleaned up");
        return;
    }
    std::lock_guard lock(mutex_);
    releaseLocked();
    logger_.info(typeName_ + " resources cleaned up");
}

void ChunkedStreamingEngine::setPartialCallback(TranscriptCallback callback) {
    refuseReentry("setPartialCallback");
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void ChunkedStreamingEngine::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    refuseReentry("setPartialTranscriptCallback");
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string ChunkedStreamingEngine::getPartialTranscript() const {
    refuseReentry("getPartialTranscript");
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

std::vector<float> ChunkedStreamingEngine::bufferedAudio() const {
    refuseReentry("bufferedAudio");
    std::lock_guard lock(mutex_);
    return audioBuffer_;
}

}  // namespace sonwright
