// The streaming contract on a scripted engine: every chunk of 1,600 samples "decodes" to the
// word its sample value names, so the contract's rules are checked without a model.
#include "sonwright/asr/parakeet/streaming/StreamingAsrManager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "platform/PCMBuffer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "support/StreamingAsrManagerContract.hpp"

namespace sonwright {
namespace {

// A small engine that keeps the streaming rules without a model. One mutex guards the loaded flag,
// buffer, transcript and callback. Audio may be appended before loading; processing and finishing
// throw until the models are loaded.
class ScriptedStreamingEngine final : public StreamingAsrManager {
public:
    static constexpr std::size_t chunkSamples = 1600;

    std::string displayName() const override { return "Scripted (100ms)"; }

    void loadModels() override {
        std::lock_guard lock(mutex_);
        loaded_ = true;
    }

    void appendAudio(const platform::PCMBuffer& buffer) override {
        // Converted before the lock is taken, so a buffer that fails to convert leaves the stored
        // samples untouched.
        const auto samples = converter_.resampleBuffer(buffer);
        std::lock_guard lock(mutex_);
        buffered_.insert(buffered_.end(), samples.begin(), samples.end());
    }

    void processBufferedAudio() override {
        std::lock_guard lock(mutex_);
        if (!loaded_) throw ASRError::notInitialized();
        // A remainder below one chunk waits for more audio or for finish: 3,500 samples give two
        // words and leave 300.
        while (buffered_.size() >= chunkSamples) {
            // Decoding reads the front sample, so it has to come before the erase.
            decodeChunk();
            buffered_.erase(buffered_.begin(), buffered_.begin() + chunkSamples);
        }
    }

    std::string finish() override {
        std::lock_guard lock(mutex_);
        if (!loaded_) throw ASRError::notInitialized();
        // The rest counts as one chunk without padding. The transcript is returned but kept, so it
        // can still be read until reset.
        if (!buffered_.empty()) decodeChunk();
        buffered_.clear();
        return transcript_;
    }

    // Clears the stream only: the engine stays loaded and keeps its callback.
    void reset() override {
        std::lock_guard lock(mutex_);
        buffered_.clear();
        transcript_.clear();
    }

    void cleanup() noexcept override {
        // Takes the mutex itself, so it must be called before the lock below; a std::mutex cannot
        // be locked twice by one thread.
        reset();
        std::lock_guard lock(mutex_);
        loaded_ = false;
        logger_.info("ScriptedStreamingEngine resources cleaned up");
    }

    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    std::string getPartialTranscript() const override {
        std::lock_guard lock(mutex_);
        return transcript_;
    }

    std::vector<float> buffered() const {
        std::lock_guard lock(mutex_);
        return buffered_;
    }

    // The sample value of word k.
    static float valueOf(std::size_t word) { return static_cast<float>(word + 1) / 1000.0f; }

private:
    void decodeChunk() {
        // Rounding absorbs the float error of the product: 0.003 * 1000 is about 3, which gives
        // word 2.
        const auto word = std::lround(buffered_.front() * 1000.0f) - 1;
        transcript_ += (transcript_.empty() ? "w" : " w") + std::to_string(word);
        // Runs while the caller holds the mutex, so the callback must use the text it is given and
        // not call the engine.
        if (callback_) callback_(transcript_);
    }

    const AudioConverter converter_;
    const AppLogger logger_{"ScriptedStreaming"};
    mutable std::mutex mutex_;
    bool loaded_ = false;
    std::vector<float> buffered_;
    std::string transcript_;
    PartialTranscriptCallback callback_;
};

// What the shared contract needs to know of an engine: how to build it, its chunk size, speech it
// can decode and its stored samples.
struct ScriptedEngineTraits {
    using Engine = ScriptedStreamingEngine;
    static std::unique_ptr<Engine> make() { return std::make_unique<Engine>(); }
    static std::size_t chunkSamples() { return Engine::chunkSamples; }
    static std::vector<float> speech(std::size_t samples) {
        std::vector<float> out(samples);
        // Each run of 1,600 samples carries one word: samples 0 to 1,599 are word 0, and 1,600
        // starts word 1.
        for (std::size_t i = 0; i < samples; ++i) out[i] = Engine::valueOf(i / Engine::chunkSamples);
        return out;
    }
    static std::vector<float> bufferedSamples(const Engine& engine) { return engine.buffered(); }
    static std::string typeName() { return "ScriptedStreamingEngine"; }
};

}  // namespace
}  // namespace sonwright

namespace testsupport {
INSTANTIATE_TYPED_TEST_SUITE_P(ScriptedEngine, StreamingAsrManagerContract,
                               ::testing::Types<sonwright::ScriptedEngineTraits>);
}  // namespace testsupport
