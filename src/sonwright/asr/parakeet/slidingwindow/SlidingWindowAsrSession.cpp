/*
 * Keeps at most one stored stream and one stored engine per audio source, with the streams drawing
 * on a single load of the batch models. Both kinds of creation go through createOnce(), which
 * looks for a stored object, then for a creation under way, and only then builds one outside the
 * lock. mutex_ guards the maps and the loaded models and is held briefly; loadMutex_ is held for a
 * whole load and is taken before mutex_.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrSession.hpp"

#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrError.hpp"
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrManager.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrManager.hpp"

namespace sonwright {

namespace {

std::string name(AudioSource source) { return std::string(audioSourceName(source)); }

// Runs `make` for `source` unless another caller is making it already, in which case this
// waits for that one and returns its result. `existing` answers under the lock first.
template <typename Value, typename Existing, typename Make>
std::shared_ptr<Value> createOnce(std::mutex& mutex, std::map<AudioSource, std::shared_future<std::shared_ptr<Value>>>& pending,
                                  AudioSource source, Existing&& existing, Make&& make) {
    std::promise<std::shared_ptr<Value>> promise;
    {
        // One locked section covers both lookups and the entry into pending, so two callers for
        // the same source cannot both decide to build.
        std::unique_lock lock(mutex);
        if (auto found = existing()) return found;
        if (const auto running = pending.find(source); running != pending.end()) {
            auto future = running->second;
            // The builder needs this mutex to store its value and to finish, so waiting with it
            // held would deadlock. get() then returns the builder's value or rethrows its
            // exception.
            lock.unlock();
            return future.get();
        }
        pending.emplace(source, promise.get_future().share());
    }
    try {
        // make() runs unlocked and takes the mutex itself to store its value. The value is
        // therefore stored before the pending entry goes, and a caller arriving in between finds
        // it through existing().
        auto value = make();
        std::lock_guard lock(mutex);
        pending.erase(source);
        promise.set_value(value);
        return value;
    } catch (...) {
        {
            std::lock_guard lock(mutex);
            // The entry goes before the exception is handed over, so a later call starts a new
            // attempt while those already waiting receive this error.
            pending.erase(source);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

// Only drops the session's references: a stream that a caller still holds is not cancelled here,
// unlike in cleanup().
SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

void SlidingWindowAsrSession::loadModels() {
    // Held through download and load, so a second caller waits here and then finds loadedModels_
    // set. After a failed load it is still empty, and the next caller tries again.
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (loadedModels_) {
            logger_.info("Models already loaded, skipping initialization");
            return;
        }
    }
    logger_.info("Loading ASR models for session...");
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    // Runs with mutex_ already held by createOnce(), so it must not lock it again.
    const auto existing = [&]() -> std::shared_ptr<SlidingWindowAsrManager> {
        const auto found = streams_.find(source);
        if (found == streams_.end()) return nullptr;
        logger_.warning("Stream already exists for source: " + name(source) + ". Returning existing stream.");
        return found->second;
    };
    return createOnce<SlidingWindowAsrManager>(mutex_, pendingStreams_, source, existing, [&] {
        // Returns at once when the models are loaded; otherwise the first stream pays for the
        // load.
        loadModels();
        std::optional<AsrModels> models;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock, so that the session keeps its models for other sources while
            // this copy is moved into the stream. cleanup() may have emptied loadedModels_ since
            // the load, hence the check that follows.
            models = loadedModels_;
        }
        if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
        logger_.info("Creating new stream for source: " + name(source));
        auto stream = std::make_shared<SlidingWindowAsrManager>(config);
        stream->loadModels(std::move(*models));
        stream->startStreaming(source);
        std::lock_guard lock(mutex_);
        // Stored only once started, so an exception from loading or starting leaves no entry for
        // the source.
        streams_[source] = stream;
        return stream;
    });
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + name(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    // The lookup is by source alone, so asking for another variant returns the engine already
    // there until removeEngine() or cleanup() forgets it.
    const auto existing = [&]() -> std::shared_ptr<StreamingAsrManager> {
        const auto found = engines_.find(source);
        if (found == engines_.end()) return nullptr;
        logger_.warning("Engine already exists for source: " + name(source) + ". Returning existing engine.");
        return found->second;
    };
    return createOnce<StreamingAsrManager>(mutex_, pendingEngines_, source, existing, [&] {
        logger_.info("Creating " + std::string(displayName(variant)) + " engine for source: " + name(source));
        auto engine = createManager(variant);
        // Loads with mutex_ free, so other sources can be served meanwhile; the engine becomes
        // visible to getEngine() only afterwards.
        engine->loadModels();
        std::lock_guard lock(mutex_);
        engines_[source] = engine;
        return engine;
    });
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + name(source));
}

void SlidingWindowAsrSession::cleanup() noexcept {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        // The maps are emptied under the lock and their contents handled after it, so cancelling
        // and resetting do not block other callers. The clear() calls are needed because a
        // moved-from map has unspecified contents.
        streams = std::move(streams_);
        engines = std::move(engines_);
        streams_.clear();
        engines_.clear();
        loadedModels_.reset();
    }
    for (const auto& [source, stream] : streams) {
        // Caught per stream, so one failure neither skips the remaining streams and engines nor
        // escapes this noexcept function, which would terminate the program.
        try {
            stream->cancel();
        } catch (...) {
            // Cancelling only closes queues; nothing the caller could act on.
        }
        logger_.info("Cancelled stream for source: " + name(source));
    }
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (...) {
            // The engine is forgotten all the same; its models stay until it is released.
        }
        logger_.info("Reset engine for source: " + name(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonwright
