#pragma once
// The flow language model of the `aneState` placement: one two-function model ("prefill"
// writes conditioning vectors into the key-value cache, "generate" produces one whole latent
// frame) whose cache lives in the model's own state. The engine tracks the write position
// itself and saves and restores the whole cache as half-precision buffers, so a session
// prefills a voice once and rewinds to it before every text chunk.
//
// State buffers: "k_cache<i>" and "v_cache<i>" for each layer i, float16, 524,288 values each
// (512 positions × 16 heads × 64). Operations run one at a time (a mutex); callers issue the
// operations of one engine in sequence. Capacity and snapshot failures are PocketTTSError
// processingFailed, buffer type and size failures StateError; runtime errors pass through.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"
#include "sonwright/tts/pockettts/PocketTtsStateModels.hpp"

namespace coreml {
class MLState;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

struct PocketTtsVoiceCacheSnapshot;

enum class PocketTtsStateErrorKind { stateBufferMismatch, unsupportedStateLayout, missingOutput };

// A state buffer or model output that does not have the form the engine needs.
class PocketTtsStateError : public KindedError<PocketTtsStateErrorKind> {
public:
    // A buffer's element count differs from the data written to it.
    static PocketTtsStateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
    // A buffer whose element type is not float16, or whose layout the copies cannot walk.
    static PocketTtsStateError unsupportedStateLayout(std::string name);
    // "generate" returned no "latent_final" or no "is_eos".
    static PocketTtsStateError missingOutput(std::string name);

    // The buffer or output concerned.
    const std::string& name() const noexcept { return detail(); }
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t actual() const noexcept { return actual_; }

private:
    PocketTtsStateError(Kind kind, std::string description, std::string name, std::int64_t expected = 0,
                        std::int64_t actual = 0)
        : KindedError(kind, std::move(description), std::move(name)), expected_(expected), actual_(actual) {}

    std::int64_t expected_;
    std::int64_t actual_;
};

class PocketTtsStateEngine {
public:
    using StateError = PocketTtsStateError;

    static constexpr std::int64_t bufferCount = 524288;  // values of one layer's key or value buffer
    static constexpr std::int64_t snapshotWidth = 1024;  // values of one cached position (16 heads × 64)

    // The whole cache as IEEE half-precision bit patterns, one key and one value buffer per layer.
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
    };

    struct Frame {
        std::vector<float> latent;  // 32 values
        float eosLogit = 0;
    };

    // Makes the state from `models.generate` (the prefill function shares it); position 0.
    PocketTtsStateEngine(PocketTtsStateModels models, int layers);
    ~PocketTtsStateEngine();
    PocketTtsStateEngine(const PocketTtsStateEngine&) = delete;
    PocketTtsStateEngine& operator=(const PocketTtsStateEngine&) = delete;

    float position() const;
    int layers() const noexcept { return layers_; }

    // Writes the snapshot's buffers and takes its position. The snapshot is checked whole
    // (layer count, position, every buffer's type and size) before anything is written.
    void reset(const Fp16Snapshot& snapshot);
    // Clears every buffer; position 0 once every layer is cleared.
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    // `tokenCount` vectors of 1024 floats laid end to end, in passes of up to 256. The position
    // advances by the model's "new_position" when it gives one, else by the vectors sent.
    void prefill(std::span<const float> flatConditioning, int tokenCount);
    // One frame from the previous latent (`sequence`) and the scaled noise, 32 values each.
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);

    // A prepared voice's float32 cache as half-precision buffers, without running the model.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);

    // Type first (not float16 → unsupportedStateLayout), then count (→ stateBufferMismatch).
    static void validateBuffer(const coreml::MLMultiArray& buffer, const std::string& name, std::int64_t expectedCount);
    // Row-major contiguity; lists of different lengths are not contiguous, empty lists are.
    static bool isContiguous(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides);
    // The first `count` values of an output: float16 converted, anything else read as float32.
    static std::vector<float> readFloats(const coreml::MLMultiArray& array, std::int64_t count);
    // The buffer copies: one move when contiguous, the four-dimensional strided walk otherwise;
    // any other layout is unsupportedStateLayout.
    static void copyIntoBuffer(coreml::MLMultiArray& buffer, std::span<const std::uint16_t> values,
                               const std::string& name);
    static std::vector<std::uint16_t> copyFromBuffer(const coreml::MLMultiArray& buffer, const std::string& name);

private:
    void writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name);
    int currentPosition() const;

    mutable std::mutex mutex_;
    PocketTtsStateModels models_;
    std::shared_ptr<coreml::MLState> state_;
    int layers_;
    float position_ = 0;
};

}  // namespace sonwright
