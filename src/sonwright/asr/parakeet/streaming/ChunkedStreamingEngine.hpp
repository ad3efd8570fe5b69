#pragma once
// The frame of a streaming engine that decodes live audio in fixed chunks of a sample buffer:
// the serialised operations of StreamingAsrManager (loading from the hub with one recovery,
// appending converted audio, the chunk loop, reset and cleanup, the partial callback and
// transcript) done alike for every such engine, around the part that differs from one model
// family to the next, which an engine supplies:
//
//     class MyEngine final : public ChunkedStreamingEngine {
//         Repo modelRepoLocked() const override;                  // what loadModels fetches
//         std::filesystem::path defaultModelsRoot() const override;
//         std::set<std::string> requiredModelFilesLocked() const override;
//         void loadFolderLocked(const std::filesystem::path& folder) override;
//         std::int64_t chunkSamplesLocked() const override;       // samples one chunk reads
//         ChunkOutcome decodeChunkLocked(std::span<const float> chunk) override;  // the model steps
//         const Tokenizer* tokenizerLocked() const override;      // null before loading
//         void resetStreamLocked() override;                      // reset(): per-stream state
//         void releaseLocked() noexcept override;                 // cleanup(): reset and unload
//     };
//
// Every public operation takes the engine's lock for its whole duration; a call made from
// inside one of the engine's callbacks (on the thread that holds the lock) is refused with
// ASRError processingFailed "<type>.<operation> was called from inside <callbacks>; call it
// after the callback has returned". The callbacks a chunk owes run on the calling thread after
// the chunk is fully accounted for; all of them are made, and the first exception one throws
// passes on afterwards.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "platform/OwnedMutex.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrManager.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"

namespace sonwright {

class Tokenizer;

class ChunkedStreamingEngine : public StreamingAsrManager {
public:
    using TranscriptCallback = std::function<void(const std::string& transcript)>;

    ChunkedStreamingEngine(const ChunkedStreamingEngine&) = delete;
    ChunkedStreamingEngine& operator=(const ChunkedStreamingEngine&) = delete;

    // loadModels with the default models folder, the engine's configuration and no progress
    // reports.
    void loadModels() final;
    // Loads modelRepoLocked()'s folder below `to` (default: defaultModelsRoot()), fetching
    // missing files first and, when the first load fails for a reason a fresh download can
    // cure, deleting and fetching the folder once more. A given `configuration` replaces the
    // engine's for this and later loads. Errors of the downloads and of the last load pass on
    // unchanged.
    void loadModels(std::optional<std::filesystem::path> to, std::optional<coreml::MLModelConfiguration> configuration,
                    const DownloadProgressHandler& progressHandler);
    // Loads an existing model folder (the engine's loadFolderLocked).
    void loadModelsFrom(const std::filesystem::path& folder);

    // Converts `buffer` to 16 kHz mono and appends it; decodes nothing and needs no models.
    // The converter's error passes on and nothing is appended.
    void appendAudio(const platform::PCMBuffer& buffer) final;
    // requireReadyLocked() (nothing appended when it throws), appends as appendAudio and runs
    // the chunk loop. Returns "": text reaches the caller through the callbacks and getters.
    std::string process(const platform::PCMBuffer& audioBuffer);
    // The chunk loop: requireReadyLocked(), then every whole chunk buffered is decoded in
    // order, advancing shiftSamplesLocked() samples each time; a shorter remainder waits. When
    // a chunk fails its error passes on, its samples stay at the front of the buffer and the
    // callbacks of the chunks before it have been made.
    void processBufferedAudio() final;
    // resetStreamLocked() under the lock.
    void reset() final;
    // releaseLocked() under the lock, then logs "<type> resources cleaned up". Called from
    // inside a callback it logs an error and does nothing.
    void cleanup() noexcept final;

    // Both store the callback, replacing any previous one; it is called with the whole
    // transcript after every chunk that decoded tokens.
    void setPartialCallback(TranscriptCallback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) final;
    // The text of the tokens since the last finish or reset; "" without a vocabulary.
    std::string getPartialTranscript() const final;
    // The converted samples not yet decoded.
    std::vector<float> bufferedAudio() const;

protected:
    // The callbacks one decoded chunk owes, in the order they are made, each with the
    // transcript it is to receive.
    struct ChunkOutcome {
        struct Call {
            const TranscriptCallback* callback;
            std::string transcript;
        };
        std::vector<Call> calls;
    };

    // `typeName` and `callbacks` ("one of its own callbacks") make the refusal messages;
    // `loggerName` is the category the engine logs under; `configuration` is used for every
    // model load until loadModels replaces it.
    ChunkedStreamingEngine(std::string_view typeName, std::string_view callbacks, std::string loggerName,
                           coreml::MLModelConfiguration configuration);
    ~ChunkedStreamingEngine() override;

    // The repository loadModels fetches, the folder below which it keeps it by default, and
    // the files that must be there before a load (optional ones left out).
    virtual Repo modelRepoLocked() const = 0;
    virtual std::filesystem::path defaultModelsRoot() const = 0;
    virtual std::set<std::string> requiredModelFilesLocked() const = 0;
    // Loads the models of `folder` with modelConfiguration_; on failure the engine keeps what
    // it had loaded before.
    virtual void loadFolderLocked(const std::filesystem::path& folder) = 0;

    // Samples one chunk reads; at least 1.
    virtual std::int64_t chunkSamplesLocked() const = 0;
    // Samples the loop advances after a chunk; the chunk itself unless the engine overlaps.
    virtual std::int64_t shiftSamplesLocked() const { return chunkSamplesLocked(); }
    // Throws when the engine cannot take audio for decoding yet; nothing by default, so that
    // the loop reports the missing models only when a chunk is there to decode.
    virtual void requireReadyLocked() const {}
    // The model steps for one chunk. On failure nothing of the stream may have changed.
    virtual ChunkOutcome decodeChunkLocked(std::span<const float> chunk) = 0;
    // The loaded vocabulary; null when there is none.
    virtual const Tokenizer* tokenizerLocked() const = 0;
    // Starts a new stream on the loaded models.
    virtual void resetStreamLocked() = 0;
    // Ends the stream and releases the models and everything loaded with them.
    virtual void releaseLocked() noexcept = 0;

    // Throws the refusal when the calling thread holds the lock (a call from a callback).
    void refuseReentry(const char* operation) const;
    void runChunkLoopLocked();
    // The partial callback's share of a chunk that decoded tokens (none without a callback).
    void owePartialLocked(ChunkOutcome& outcome) const;
    void notifyLocked(const ChunkOutcome& outcome) const;
    std::string transcriptLocked() const;
    // Empties the sample buffer and the token ids; zero chunks processed.
    void resetCommonStateLocked();

    const AppLogger logger_;
    const AudioConverter audioConverter_;
    mutable platform::OwnedMutex mutex_;
    coreml::MLModelConfiguration modelConfiguration_;
    TranscriptCallback partialCallback_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::int64_t processedChunks_ = 0;

private:
    const std::string typeName_;
    const std::string callbacks_;
};

}  // namespace sonwright
