#pragma once
// A long-lived way to speak with one voice: text goes in piece by piece while the audio of
// earlier pieces flows out of one stream.
//
//     auto session = PocketTtsSynthesizer::withModelStore(store, [&] {
//         return PocketTtsSynthesizer::makeSession(voice, 0.7F, std::nullopt, PocketTtsLanguage::english);
//     });
//     auto frames = session->frames();
//     session->enqueue("Hello there.");
//     session->enqueue("How are you?");
//     session->finish();
//     while (auto frame = frames.next()) play(frame->samples);
//
// The voice is prefilled once when the session is made; every chunk starts from a copy of
// that cache. A session of the stateful placement (makeStateSession) keeps the cache in the
// model's own state instead: the voice is conditioned on its first chunk, saved as a
// half-precision snapshot, and every chunk rewinds the state to it.
//
// A background thread speaks the pieces in order (a piece's frames carry its
// utterance index, from 0); the Mimi state and the noise generator run on across chunks and
// pieces, so the audio is one continuous stream. The stream ends normally after finish() and
// the last piece, or after cancel(); a failing chunk ends it with its error and nothing more
// is spoken. Closing or dropping the frame stream cancels the session.
//
// Thread-safe: enqueue() and finish() never wait for generation; cancel() returns once the
// background thread has ended. The background thread keeps the session alive while it runs.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "coreml/MLRuntimeCapabilities.hpp"
#include "platform/Channel.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsBundle.hpp"
#include "sonwright/tts/pockettts/PocketTtsFrameStream.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsStateEngine.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/SeededRNG.hpp"

namespace sonwright {

class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    // What a session speaks with. A key-value cache session (PocketTtsSynthesizer::makeSession)
    // has the cache models, keys and voice cache; a stateful one (makeStateSession) has
    // `stateModels` and `stateVoiceData` instead, and `useCondPrefill` false.
    struct Setup {
        std::shared_ptr<coreml::MLModel> condModel;         // cond_step
        std::shared_ptr<coreml::MLModel> condPrefillModel;  // cond_prefill, or condModel
        bool useCondPrefill = false;
        std::shared_ptr<coreml::MLModel> stepModel;
        std::shared_ptr<coreml::MLModel> flowModel;
        std::shared_ptr<coreml::MLModel> mimiModel;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
        std::optional<PocketTtsSynthesizer::KVCacheState> voiceKVSnapshot;  // never modified
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::shared_ptr<coreml::MLMultiArray> bosEmb;
        float temperature = 0.7F;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        int maxTokensPerChunk = 512;
        int voiceCachePosition = 0;
        PocketTtsSynthesizer::MimiState mimiState;
        SeededRNG rng{0};
        std::optional<PocketTtsStateModels> stateModels;  // present exactly for a stateful session
        std::optional<PocketTtsVoiceData> stateVoiceData;
        // Stateful chunks need stateful and multi-function models.
        coreml::MLRuntimeCapabilities capabilities = coreml::MLRuntimeCapabilities::current();
    };

    // A session waiting to be started.
    static std::shared_ptr<PocketTtsSession> make(Setup setup);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // The frames of every piece, for one consumer. Closing or dropping the stream cancels
    // the session.
    PocketTtsFrameStream frames();

    // Queues a piece of text; after finish() or cancel() it is dropped without notice.
    void enqueue(std::string text);
    // No more text: what is queued is still spoken, then the frames end.
    void finish();
    // Stops generation (at its next check: before a flow step, a chunk or the next piece),
    // ends the text input and returns once the background thread has ended.
    void cancel();

    // The cache position the voice fills, and the token budget of one chunk it leaves.
    int voiceCachePosition() const noexcept { return setup_.voiceCachePosition; }
    int maxTokensPerChunk() const noexcept { return setup_.maxTokensPerChunk; }
    // What the session was made with. The models, keys and voice never change; the Mimi
    // state and the noise generator move on while it speaks.
    const Setup& setup() const noexcept { return setup_; }

    // Starts the background thread; makeSession calls it.
    void start();

private:
    explicit PocketTtsSession(Setup setup);
    void generateLoop(std::stop_token stop);
    void generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount, int utteranceIndex,
                       std::stop_token stop);

    // The stateful placement: the engine and the voice snapshot are made on the first chunk
    // and kept for the session's life; each chunk rewinds the engine to the snapshot.
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
    void generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                               int utteranceIndex, std::stop_token stop);

    Setup setup_;
    // Used by the background thread only.
    std::unique_ptr<PocketTtsStateEngine> stateEngineRef_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshotRef_;
    const std::shared_ptr<platform::Channel<std::string>> text_ = std::make_shared<platform::Channel<std::string>>();
    const std::shared_ptr<PocketTtsFrameStream::Channel> frames_ = std::make_shared<PocketTtsFrameStream::Channel>();
    std::mutex workerMutex_;  // guards worker_
    std::jthread worker_;
};

}  // namespace sonwright
