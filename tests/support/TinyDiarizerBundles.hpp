#pragma once
// Compiled streaming-diarizer bundles, written with BundleWriter and run by the real model
// runtime, with the diarizer's interfaces:
//   segmentation "pyannote_segmentation.mlmodelc": "audio" [1, 1, 160000] -> "segments" [1, 589, 7];
//   embedding "wespeaker_v2.mlmodelc": "waveform" [3, 160000] and "mask" [3, 589] -> "embedding" [3, 256].
//
// They compute something simple and exact, so that tests write "speakers" as amplitude levels:
//   - frame f is the block of 270 samples from 270 × f (the last 970 samples go unread);
//     its level is the mean |sample| of the block;
//   - segmentation: class k scores −|5 × level − k|, so level 0.2 × k is class k: 0.2 is
//     local speaker 0 alone, 0.4 speaker 1, 0.6 speaker 2, 0.8 speakers 0 and 1, silence none;
//   - embedding (row by row): m = the mask-weighted mean of the frame levels (0 for an empty
//     mask); the embedding is 10 at index round(5 × m) and 0 elsewhere. A speaker of level
//     0.2 × k embeds as 10 at index k (norm 10): two levels give orthogonal embeddings, one
//     level the same one.
//
// The realistic-size bundles stand for the published models in benchmarks, with the same
// interfaces and fixed pseudo-random weights: the segmentation a strided filter-bank
// convolution (80 filters of 251 samples, stride 10), two convolutions with pooling down to
// 589 frames, four bidirectional LSTM layers of width 128 and three linear layers; the
// embedding an 80-band front end (400-sample filters, hop 160), seven 3 × 3 convolutions in
// four stages of 32 to 256 channels, mask-weighted pooling and a 256 × 256 projection.

#include <filesystem>
#include <string>

namespace testsupport {

struct TinyDiarizerBundles {
    static constexpr const char* segmentationName = "pyannote_segmentation";
    static constexpr const char* embeddingName = "wespeaker_v2";
    static constexpr int frameSamples = 270;
    static constexpr int frames = 589;

    // Write `folder`/`name`.mlmodelc and return its path.
    static std::filesystem::path writeSegmentation(const std::filesystem::path& folder,
                                                   const std::string& name = segmentationName);
    static std::filesystem::path writeEmbedding(const std::filesystem::path& folder,
                                                const std::string& name = embeddingName);
    static std::filesystem::path writeRealisticSegmentation(const std::filesystem::path& folder,
                                                            const std::string& name = segmentationName);
    static std::filesystem::path writeRealisticEmbedding(const std::filesystem::path& folder,
                                                         const std::string& name = embeddingName);
};

}  // namespace testsupport
