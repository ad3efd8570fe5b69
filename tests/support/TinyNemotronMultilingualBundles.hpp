#pragma once
// Tiny multilingual Nemotron model folders in the real layout, with the real feature names
// and sizes taken from a small "metadata.json", run by the real model runtime. What the
// models compute is simple:
//
//   encoder    "encoded" [1, encoderDim, T] and "encoder_proj" [1, T, 640] every element the
//              sum of the mel input; "cache_len_out" = cache_len + T; the channel and time
//              caches pass through (the stateful form keeps them as states and reads no
//              cache inputs).
//   decoder    "decoder_out" [1, 640, 1] every element the token fed in; "h_out" = h_in + 1,
//              "c_out" every element the token fed in.
//   joint      "logits" [1, 1, 1, W] every element the sum of both inputs (W = vocabSize + 1).
//   B1, B3     the decoder's state outputs and the joint's logits in one model (B3 takes the
//              projected frame "encoder_proj" [1, 1, 640] in place of "encoder").
//   B2         the decoder's state outputs and "token_id" [1] = the blank.
//   batched    "encoder_proj" [1, K, 640] and "decoder" [1, 640, 1] → "logits" [1, K, W].
//
// The vocabulary is "▁w0", "▁w1", … with language tags ("<de>", …) at the ids of `languageTags`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct TinyNemotronMultilingualOptions {
    // Which step models to write, by file stem: "decoder", "joint", "decoder_joint",
    // "decoder_joint_argmax", "decoder_joint_noencproj", "joint_noencproj_batched".
    std::set<std::string> stepModels{"decoder", "joint"};
    bool packages = false;         // ".mlpackage" in place of ".mlmodelc" for every model
    bool statefulEncoder = false;  // channel and time caches kept as encoder states
    bool withTokenizer = true;
    bool withMetadata = true;

    std::int64_t vocabSize = 8;  // tokens 0 … vocabSize − 1; the blank is vocabSize
    std::map<std::int64_t, std::string> languageTags{{5, "de"}, {6, "fr"}, {7, "en-US"}};
    std::map<std::string, std::int64_t> prompts{{"auto", 3}, {"de", 7}, {"fr", 8}, {"en-US", 9}};
    std::int64_t defaultPromptId = 3;
    std::int64_t numPrompts = 16;

    std::int64_t melFeatures = 8;
    std::int64_t chunkMelFrames = 4;
    std::int64_t chunkMs = 40;
    std::int64_t preEncodeCache = 2;
    std::int64_t totalMelFrames = 6;
    std::int64_t encoderDim = 6;
    std::int64_t decoderHidden = 4;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 2, 3, 4};
    std::vector<std::int64_t> cacheTimeShape{1, 2, 4, 3};
    std::int64_t framesPerChunk = 2;       // T of "encoded"
    std::int64_t batchedK = 4;             // window of the batched joint
    std::int64_t jointDecoderWidth = 640;  // another width makes the joint refuse the warm-up's input
    // Weights the encoder carries without their changing its outputs (fp16 elements), so that
    // a package has the bulk of a real one to compile.
    std::int64_t encoderBallast = 0;
    // The ballast as the weight [ballast / 1024, 1024] of a product every encoder run makes,
    // as a real encoder's weights are: laid out at load and resident while the model lives.
    bool encoderReadsBallast = false;
};

struct TinyNemotronMultilingualBundles {
    static void write(const std::filesystem::path& folder, const TinyNemotronMultilingualOptions& options = {});
    // The "metadata.json" text of the options.
    static std::string metadataJson(const TinyNemotronMultilingualOptions& options);
};

}  // namespace testsupport
