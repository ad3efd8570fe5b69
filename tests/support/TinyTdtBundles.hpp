#pragma once
// Tiny compiled TDT bundles, written with BundleWriter and run by the real model runtime.
//
// They keep the interface of the Parakeet TDT models (feature names, encoder width 1024 or
// 512, [layers, 1, 640] states, the blank id) and compute the same simple, exact code as the
// in-process TinyTdtModels (see TinyTdtCodec): samples made by TinyTdtCodec decode back to
// their token script. The preprocessor takes exactly one model window (240000 samples).

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

struct TinyTdtBundleOptions {
    std::int64_t blankId = 8192;
    std::int64_t encoderHiddenSize = 1024;
    std::int64_t decoderLayers = 2;
    // Broken variants for the error roads.
    bool encoderHalfPrecision = false;  // "encoder" as 16-bit floats
    bool encoderWrongRank = false;      // "encoder" as [H, T]
    bool jointWithoutTokenId = false;   // no "token_id" output
    // File names of the edition (the v3 ones by default).
    std::string encoderFile = "Encoder.mlmodelc";
    std::string decoderFile = "Decoder.mlmodelc";
    std::string jointFile = "JointDecisionv3.mlmodelc";
};

struct TinyTdtBundles {
    // Writes Preprocessor.mlmodelc and the encoder, decoder and joint bundles into `folder`.
    static void write(const std::filesystem::path& folder, const TinyTdtBundleOptions& options = {});
    // The same four models as packages ("X.mlpackage"), which compile to the same bundles. A
    // model without weights has no weights/weight.bin.
    static void writePackages(const std::filesystem::path& folder, const TinyTdtBundleOptions& options = {});
    // A vocabulary JSON array of `size` pieces: "▁w<id>" for even ids, "s<id>" for odd ones.
    static std::string vocabularyJson(std::int64_t size);
};

}  // namespace testsupport
