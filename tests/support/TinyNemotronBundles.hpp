#pragma once
// Tiny English Nemotron streaming bundles, written with BundleWriter and run by the real model
// runtime. They keep the real file layout and feature names; "metadata.json" sets the
// geometry, so the caches can be small ([1, 2, 4, 8]) or the real ones. W = vocabSize + 1
// is the width of every frame, decoder step and logits run (position = token id, the blank
// last). What they compute is simple and exact:
//
//   encoder  a counter keyed on "cache_len" (1 after a reset): "encoded" [1, W, T] holds the
//            script's rows for the stream frames cache_len − 1 … cache_len + T − 2 (the script
//            cycles); "cache_len_out" = cache_len + T; the other caches pass through. The mel
//            is not looked at (unless echoed, below).
//   decoder  "decoder_out" [1, W, U]: −1000 at the position of the token fed in (position 0
//            of the last axis; later positions hold +1000 there, so reading the wrong one
//            shows); "h_out" = h + 1 (counts the steps whose state was kept), "c_out" = the
//            token fed in.
//   joint    "logits" = encoder step + decoder step.
//   fused    the decoder and the joint in one model.
//
// A script row gives the score of each token that frame; the blank scores 0.5 everywhere and
// every other token 0. As the token just emitted is suppressed, a row {a: 3} emits a, a row
// {a: 3, b: 2} emits a, b, a, b … until the engine's limit, and an empty row is silence.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct TinyNemotronBundleOptions {
    using Row = std::map<std::int64_t, double>;  // token → score

    std::vector<Row> script{Row{}};
    std::int64_t vocabSize = 16;  // tokens 0 … vocabSize − 1; the blank is vocabSize

    // The geometry, written to "metadata.json" (2,240 ms by default).
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224;
    std::int64_t chunkMs = 2'240;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 233;
    std::vector<std::int64_t> cacheChannelShape{1, 2, 4, 8};
    std::vector<std::int64_t> cacheTimeShape{1, 2, 8, 4};
    std::int64_t decoderHidden = 8;
    std::int64_t decoderLayers = 2;
    bool withMetadata = true;  // without it the engine keeps its defaults: give the real shapes

    std::int64_t framesPerChunk = 28;  // T of "encoded"
    std::int64_t decoderSteps = 1;     // U of "decoder_out"
    bool withFusedModel = false;

    // Unusual and broken variants.
    std::string encodedType = "fp32";     // "fp32", "fp16" or "int32"
    std::string decoderOutType = "fp32";
    std::string logitsType = "fp32";
    bool encoderAllZero = false;          // "encoded" is all zeros
    bool encoderWithoutEncoded = false;   // no "encoded"
    bool encoderWithoutTimeCache = false; // no "cache_time_out"
    // "cache_channel_out" is the "mel" input the encoder got: give cacheChannelShape
    // [1, melFeatures, totalMelFrames] and read the engine's channel cache.
    bool echoMelIntoChannelCache = false;
    bool decoderWithoutDecoderOut = false;
    bool withoutLogits = false;           // neither the joint nor the fused model gives "logits"

    // The 1,120 or 560 ms geometry of the published models (chunk frames, total, ms).
    static TinyNemotronBundleOptions geometry(std::int64_t chunkMs);
};

struct TinyNemotronBundles {
    // Writes the model folder: "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
    // "joint.mlmodelc", optionally "decoder_joint.mlmodelc" and "metadata.json", and
    // "tokenizer.json".
    static void write(const std::filesystem::path& folder, const TinyNemotronBundleOptions& options = {});
    // The three chunk sizes in `root`/"nemotron_coreml_2240ms", …, each with the files the
    // model catalogue asks for (fused model and a "preprocessor.mlmodelc" included), as the hub
    // repository holds them.
    static void writeRepository(const std::filesystem::path& root, const TinyNemotronBundleOptions& options = {});
    // {"0": "▁w0", "1": "▁w1", …} for tokens 0 … vocabSize − 1.
    static std::string tokenizerJson(std::int64_t vocabSize);
    // The transcript of `ids` under that vocabulary: "w0 w1 …".
    static std::string text(const std::vector<std::int64_t>& ids);
};

}  // namespace testsupport
