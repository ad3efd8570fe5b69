#pragma once
// Live recognition for up to one stream per audio source over a single load of the batch
// models: the microphone and system-audio streams share one AsrModels. Beside them it keeps,
// per source, one engine of any streaming model variant (those load their own models).
//
//     SlidingWindowAsrSession session;
//     auto mic = session.createStream(AudioSource::microphone, config);   // loads the models once
//     auto sys = session.createStream(AudioSource::system, config);       // shares them
//     auto engine = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
//     ...
//     session.cleanup();   // cancels the streams, resets the engines, forgets the models
//
// Thread safety: every operation may be called from any thread. Model loads and stream or
// engine creations run outside the session's lock; the shared models load once however many
// callers ask at the same time, and a second creation for a source while the first is still
// under way waits for it and returns its result (or its error).

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrConfig.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingModelVariant.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"

namespace sonwright {

class SlidingWindowAsrManager;
class StreamingAsrManager;

class SlidingWindowAsrSession {
public:
    // Logs "Created new SlidingWindowAsrSession".
    SlidingWindowAsrSession();
    ~SlidingWindowAsrSession();
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Fetches the v3 batch models (int8 encoder) into the default cache when needed and loads
    // them, unless they are loaded already. Hub, file and model errors pass on.
    void loadModels();

    // The running stream of `source`: the existing one (with a warning; `config` is then not
    // applied), or a new SlidingWindowAsrManager on the shared models, started. Errors of the
    // load and of starting pass on (SlidingWindowAsrError::modelsNotLoaded when no models
    // came of the load) and nothing is stored.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the stream without stopping it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The loaded engine of `source`: the existing one whatever `variant` (with a warning), or
    // a new one from the variant factory, loaded. A failing load passes on, nothing stored.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the engine without cleaning it up.
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine (a failing reset is ignored and the engine
    // forgotten all the same), forgets them and the shared models. Never fails.
    void cleanup() noexcept;

private:
    template <typename Value>
    using Pending = std::map<AudioSource, std::shared_future<std::shared_ptr<Value>>>;

    const AppLogger logger_{"SlidingWindowSession"};
    std::mutex loadMutex_;  // one load of the shared models at a time
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
    Pending<SlidingWindowAsrManager> pendingStreams_;
    Pending<StreamingAsrManager> pendingEngines_;
};

}  // namespace sonwright
