#pragma once
// Stand-ins of the Sortformer models for tests, with their real feature names and shapes.
//
// The in-process streaming model (a FunctionModel) hears four synthetic voices: voice k is a
// sine tone whose mel energy lies in band group k (bands 32k ... 32k + 31). Per encoder frame
// (8 mel frames of the chunk's valid length) it finds the group with the loudest band; above
// silence that voice speaks with probability 0.95 and the others 0.02, silence gives 0.02 for
// all. The frame's embedding (512 values) starts with those four probabilities followed by the
// four group energies, so it derives from the chunk's features alone, and the model predicts a
// cache or FIFO frame by reading the first four values of its embedding. Predictions are packed
// as the real model packs them: spkcache_lengths cache frames, fifo_lengths FIFO frames, then
// every chunk frame; the length output is the chunk's encoder frame count.
//
// The tiny bundles compute simpler things in the model runtime with the same interfaces:
//   streaming: embeddings are the chunk's 8-frame means repeated to 512 values; predictions the
//   sigmoid of the first four values of every cache, FIFO and chunk row; length
//   (chunk_lengths + 7) / 8; the geometry keys in the user-defined metadata;
//   offline: "mel" [1, 128, 3072], "mel_length" [1] -> "speaker_preds" [1, 384, 4], the sigmoid
//   of the 8-frame means of bands 0 to 3.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
}

namespace testsupport {

// The streaming model's export geometry (encoder frames); the defaults are the fast preset.
struct SortformerTestGeometry {
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;

    std::int64_t chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * 8; }
    // The five metadata keys and their values.
    std::map<std::string, std::string> metadata() const;
};

// Knobs of a running in-process model, changed by the test between steps.
struct SortformerTestControls {
    // Steps run so far.
    std::atomic<std::int64_t> steps{0};
    // Called before each step with its number (from 0).
    std::function<void(std::int64_t)> onStep;
    // Replaces the length output of every step when set.
    std::optional<std::int32_t> lengthOverride;
    // Drops this many values from the end of the next step's predictions.
    std::atomic<int> truncateNextPredictions{0};
};

struct SortformerTestStreamingOptions {
    SortformerTestGeometry geometry;
    std::map<std::string, std::string> metadata = SortformerTestGeometry{}.metadata();
    // Outputs named "..._out" rather than the plain names.
    bool outSuffix = false;
    // The only embedding output is a 16-bit "chunk_pre_encoder_embs_out".
    bool float16Embeddings = false;
    // Outputs left out by name.
    std::vector<std::string> omittedOutputs;
};

struct TinySortformerModels {
    static constexpr int numSpeakers = 4;
    static constexpr int embeddingDims = 512;
    static constexpr int melFeatures = 128;

    using Geometry = SortformerTestGeometry;
    using Controls = SortformerTestControls;
    using StreamingOptions = SortformerTestStreamingOptions;

    // Tone frequency (Hz) of voice `slot`.
    static double voiceFrequency(std::int64_t slot);
    static std::vector<float> voice(std::int64_t slot, double seconds, double sampleRate = 16000.0);
    static std::vector<float> silence(double seconds, double sampleRate = 16000.0);

    static std::shared_ptr<coreml::MLModel> makeStreamingModel(const StreamingOptions& options = {},
                                                               std::shared_ptr<Controls> controls = nullptr);

    // A function model with the offline interface computing `predict` (band-major mel of one
    // window, its valid frame count, the window's number from 0) -> speaker_preds values.
    using OfflinePredict = std::function<std::vector<float>(const std::vector<float>& mel, std::int32_t validFrames,
                                                            std::int64_t window)>;
    static std::shared_ptr<coreml::MLModel> makeOfflineModel(OfflinePredict predict);
    // The voice detector of the streaming model over an offline window: 4 values per output frame.
    static std::vector<float> detectVoices(const std::vector<float>& bandMajorMel, std::int64_t frames,
                                           std::int32_t validFrames);

    // Compiled bundles and packages in the real format ("X.mlmodelc" / "X.mlpackage").
    static std::filesystem::path writeStreamingBundle(const std::filesystem::path& folder, const std::string& name,
                                                      const Geometry& geometry = {},
                                                      std::optional<std::map<std::string, std::string>> metadata = {},
                                                      bool float16Embeddings = false);
    static std::filesystem::path writeStreamingPackage(const std::filesystem::path& folder, const std::string& name,
                                                       const Geometry& geometry = {});
    static std::filesystem::path writeOfflineBundle(const std::filesystem::path& folder, const std::string& name);
};

}  // namespace testsupport
