#pragma once
// Stand-ins of the Nemotron 3 diarization graphs for tests, with their real feature names and
// the shapes of the configuration they are made for.
//
// Both forms compute the same simple things. A chunk frame's embedding (512 values) is the
// mean of each mel band over its 8 mel frames, the 128 means repeated four times; a row's
// speaker probabilities are the sigmoid of the first eight values of its embedding. The
// "speaker_preds" rows follow the packing of the real graphs (speaker-cache rows, FIFO rows,
// chunk rows, then rows without a frame) and "speaker_preds_10ms" repeats every row eight
// times, so the 10 ms slices can be checked against the encoder-frame ones.
//
// - makeModel: an in-process model. The monolithic one packs by validity (spkcache_lengths,
//   fifo_lengths and (chunk_lengths + 7) / 8 chunk rows, zero rows after them); the split one
//   takes the host's packed rows, adds the attention bias (so its padding rows read 0) and
//   multiplies by the output mask. Its controls reject output backings, shorten outputs and
//   record what the split inputs held.
// - writeBundle: a compiled bundle in the real format, run by the model runtime. The split
//   bundle computes as the in-process one; the monolithic bundle places whole memories
//   (spkcacheLen cache rows, fifoLen FIFO rows, then the chunk's rows), which is the packing
//   by validity only while both memories are full or both are empty.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"

namespace coreml {
class MLModel;
}

namespace testsupport {

struct Nemotron3TestControls {
    // Predictions given output backings that are rejected before the runtime runs them.
    std::atomic<int> rejectBackings{0};
    std::atomic<int> predictionsWithBackings{0};
    std::atomic<int> predictionsWithoutBackings{0};
    // Values dropped from the end of every "speaker_preds" output.
    std::atomic<int> shortenPredictions{0};

    // The attention bias and output mask of the last split prediction.
    std::vector<float> lastAttentionBias() const;
    std::vector<float> lastOutputMask() const;

    mutable std::mutex mutex;
    std::vector<float> attentionBias;
    std::vector<float> outputMask;
};

struct TinyNemotron3Models {
    using Controls = Nemotron3TestControls;

    // A small configuration with the real fixed sizes: chunks of 2 core frames with 1 frame of
    // context on each side, a FIFO of 4 rows, a speaker cache of 16 rows (one frame and one
    // silence slot per speaker), the given file name.
    static sonwright::Nemotron3Config smallConfig(bool splitGraph = false,
                                                  std::string modelFileName = "Nemotron3Diarizer_tiny.mlmodelc");

    static std::shared_ptr<coreml::MLModel> makeModel(const sonwright::Nemotron3Config& config,
                                                      std::shared_ptr<Controls> controls = nullptr);
    // Writes `folder` / config.modelFileName and returns its path.
    static std::filesystem::path writeBundle(const std::filesystem::path& folder,
                                             const sonwright::Nemotron3Config& config);
    // The same program as a model package, `folder` / (config.modelFileName's stem).mlpackage.
    static std::filesystem::path writePackage(const std::filesystem::path& folder,
                                              const sonwright::Nemotron3Config& config);

    // A learned silence embedding: 512 distinct values.
    static std::vector<float> silenceEmbedding();
    // A 1024 × 512 projection that maps each encoder frame's eight mel frames of 128 bands to
    // the means of the bands, repeated four times: the split graph's embeddings equal the
    // monolithic ones.
    static std::vector<float> projection();
    // "learnable_sil_emb.bin" (and for a split configuration "pre_encode_proj_t.bin") in `folder`.
    static void writeAssets(const std::filesystem::path& folder, const sonwright::Nemotron3Config& config);
    // Raw little-endian floats.
    static void writeFloats(const std::filesystem::path& file, const std::vector<float>& values);
};

}  // namespace testsupport
