#pragma once
// The one contract of the package's streaming engines, so that a caller drives any of them
// without knowing the model family behind it:
//
//     engine->loadModels();
//     engine->setPartialTranscriptCallback([](const std::string& text) { show(text); });
//     for (const auto& buffer : capture) {          // as buffers arrive
//         engine->appendAudio(buffer);
//         engine->processBufferedAudio();            // at the caller's pace
//     }
//     std::string text = engine->finish();
//     engine->reset();                               // before the next stream
//
// Every engine runs its operations one at a time; a caller may drive several engines at once
// (one per audio source) and they share nothing. Operations block while models run (callers
// use threads). The partial callback may be invoked on any thread, inside the operation that
// decoded the audio, always with the whole transcript of the stream so far.
//
// Three side interfaces expose per-token details that only some engines record.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class PCMBuffer;
}

namespace sonwright {

class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string& transcript)>;

    virtual ~StreamingAsrManager() = default;

    // The engine's human-readable name with its latency, from its own settings.
    virtual std::string displayName() const = 0;

    // Fetches the engine's models into the model cache when they are missing and loads them
    // (default cache location, no model-configuration override, no progress reports). Must
    // complete before any audio is decoded. Download and load errors pass on.
    virtual void loadModels() = 0;

    // Converts one buffer to 16 kHz mono float samples (a plain copy when it already is) and
    // appends them to the engine's sample buffer; decodes nothing. Fails only with the
    // converter's error, and then appends nothing.
    virtual void appendAudio(const platform::PCMBuffer& buffer) = 0;

    // Decodes as many complete chunks as are buffered and removes them; a shorter remainder
    // waits for more audio. May invoke the partial callback.
    virtual void processBufferedAudio() = 0;

    // Decodes what is still buffered and returns the final transcript of the stream.
    virtual std::string finish() = 0;

    // Clears every per-stream state (samples, tokens, transcripts, decoder state, caches,
    // counters); keeps the loaded models and the partial callback.
    virtual void reset() = 0;

    // reset(), then releases the models and everything loaded with them; logs at info level
    // "<type name> resources cleaned up". A later stream needs loadModels() again. Never fails.
    virtual void cleanup() noexcept = 0;

    // Replaces the partial callback; it takes effect from the next decoded chunk.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;

    // The whole transcript of the stream so far.
    virtual std::string getPartialTranscript() const = 0;
};

// The start of every token of the stream, in milliseconds from its start.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

// The raw vocabulary piece of every token of the stream.
class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

// The end-of-utterance times of the stream, in milliseconds from its start.
class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonwright
