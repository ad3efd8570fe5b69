#pragma once
// Compiled bundles of the offline diarization model set, written with BundleWriter and run by
// the real model runtime, with the pipeline's interfaces:
//   "Segmentation.mlmodelc": "audio" [n, 1, 160000] -> "segments" [n, 589, 7], n = 1 … 32;
//   "FBank.mlmodelc": "audio" [1, 1, 160000] -> "fbank_features" [1, 589];
//   "Embedding.mlmodelc": "fbank_features" [1, 589] + "weights" [1, 589] -> "embedding" [1, 256];
//   "PldaRho.mlmodelc": "embedding" [n, 256] -> "rho" [n, 128], n = 1 … 32;
//   "plda-parameters.json": tensors.psi.data_base64, little-endian 32-bit floats.
//
// Like the streaming bundles (TinyDiarizerBundles.hpp) they code speakers as amplitude levels:
//   - frame f is the block of 270 samples from 270 × f; its level is the mean |sample|;
//   - segmentation: class k scores −|5 × level − k|: level 0.2 is local speaker 0 alone, 0.4
//     speaker 1, 0.6 speaker 2, 0.8 speakers 0 and 1, silence none;
//   - filter bank: the 589 frame levels;
//   - embedding: m = the weight-weighted mean of the levels (0 for no weight); 10 at index
//     round(5 × m), 0 elsewhere;
//   - projection: rho[j] = embedding[j] + 0.5 × embedding[j + 128].
//
// The realistic-size bundles stand for the published models in benchmarks, with the same
// interfaces and fixed pseudo-random weights: a segmentation of a strided filter-bank
// convolution (80 filters of 251 samples, stride 10), two convolutions with pooling down to
// 589 frames and three linear layers; a projection of two 256-wide layers and a 128-wide one;
// a filter bank of the segmentation's convolutions (half the filters) averaged over their
// channels; an embedding model of two 128-channel convolutions, pooling under the weights and
// a 256-wide layer.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TinyOfflineDiarizerBundles {
    static constexpr int frameSamples = 270;
    static constexpr int frames = 589;
    static constexpr int windowSamples = 160'000;

    // Each writes `folder`/<name>.mlmodelc (creating the folder) and returns its path.
    static std::filesystem::path writeSegmentation(const std::filesystem::path& folder);
    static std::filesystem::path writeFBank(const std::filesystem::path& folder);
    static std::filesystem::path writeEmbedding(const std::filesystem::path& folder);
    static std::filesystem::path writePldaRho(const std::filesystem::path& folder);
    static std::filesystem::path writeRealisticSegmentation(const std::filesystem::path& folder);
    static std::filesystem::path writeRealisticPldaRho(const std::filesystem::path& folder);
    // The realistic segmentation's work with the coded scores as its output, so that a
    // benchmark of the whole pipeline pays a realistic price and still finds the speakers.
    static std::filesystem::path writeRealisticCodedSegmentation(const std::filesystem::path& folder);
    static std::filesystem::path writeRealisticFBank(const std::filesystem::path& folder);
    static std::filesystem::path writeRealisticEmbedding(const std::filesystem::path& folder);

    // `folder`/"plda-parameters.json" holding `psi` as base64 of little-endian floats, the
    // text broken into lines of 76 characters.
    static std::filesystem::path writePldaParameters(const std::filesystem::path& folder, const std::vector<float>& psi);
    // The same file around any base64 text (or any JSON value as text, unquoted when `raw`).
    static std::filesystem::path writePldaParametersText(const std::filesystem::path& folder, const std::string& value,
                                                         bool raw = false);

    // The four bundles and a parameter file of 128 values 0.5, 1.5, … into `folder`.
    static void writeAll(const std::filesystem::path& folder);

    // Standard base64 of `bytes`, padded.
    static std::string base64(const std::vector<unsigned char>& bytes);
};

}  // namespace testsupport
