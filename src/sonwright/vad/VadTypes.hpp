#pragma once
// The value records of the voice activity detector: the recurrent model state a caller threads
// from chunk to chunk, the result of one chunk, a speech segment, and the state, event and
// result of streaming detection. Plain values, copied on assignment; any thread.
//
// Units: probabilities are 32-bit floats in 0 to 1, times 64-bit floats in seconds, sample
// positions and counts signed 64-bit integers at 16,000 samples per second.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright {

// The recurrent state of the detector's model.
struct VadState {
    // Samples of the previous chunk fed to the model ahead of the next one.
    static constexpr std::int64_t contextLength = 64;
    static constexpr std::int64_t stateSize = 128;

    // The detector produces 128, 128 and 64 values; it reads at most that many from any
    // lengths a caller builds.
    std::vector<float> hiddenState;
    std::vector<float> cellState;
    std::vector<float> context;

    // 128, 128 and 64 zeros.
    static VadState initial();

    bool operator==(const VadState&) const = default;
};

// The result of one chunk.
struct VadResult {
    // The model's speech probability for the chunk.
    float probability = 0;
    // probability ≥ the detector's defaultThreshold (false for NaN).
    bool isVoiceActive = false;
    // Wall-clock seconds spent on the chunk, inference included.
    double processingTime = 0;
    // The state to hand to the next chunk.
    VadState outputState;
};

// A speech segment, in seconds.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    // The time × `sampleRate`, truncated toward zero; saturating at the 64-bit range (NaN
    // gives 0).
    std::int64_t startSample(std::int64_t sampleRate) const;
    std::int64_t endSample(std::int64_t sampleRate) const;
    // endSample − startSample (each truncated on its own), saturating.
    std::int64_t sampleCount(std::int64_t sampleRate) const;

    bool operator==(const VadSegment&) const = default;
};

// What a caller keeps between streaming chunks.
struct VadStreamState {
    VadState modelState = VadState::initial();
    // Inside a speech region.
    bool triggered = false;
    // While speech is open: the stream position at the end of the first silent chunk of the
    // current run of silence.
    std::optional<std::int64_t> tempEndSample;
    // Samples fed so far (the real chunk lengths).
    std::int64_t processedSamples = 0;

    // Zero model state, outside speech, no pending silence, 0 samples.
    static VadStreamState initial() { return {}; }

    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    // The stream sample position of the event.
    std::int64_t sampleIndex = 0;
    // The position in seconds, rounded; present only when the caller asked for seconds.
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
};

struct VadStreamResult {
    // The state to keep for the next chunk.
    VadStreamState state;
    // At most one event per chunk.
    std::optional<VadStreamEvent> event;
    // The chunk's speech probability.
    float probability = 0;
};

}  // namespace sonwright
