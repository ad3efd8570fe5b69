#pragma once
// Tiny step models of the multilingual Nemotron recogniser in the real format (compiled
// bundles run by the real model runtime) that all follow one decoding rule, so that every
// decode path must turn the same chunk into the same tokens:
//
//   scores of a step = the frame's first W channels + the fed token's penalty
//   penalty          = −3 at the fed token, unless that is the blank; 0 elsewhere
//
// W = vocabSize + 1 (the blank last). A frame therefore carries its own scores: "encoded"
// [1, encoderDim, T] in its first W channels, "encoder_proj" [1, T, 640] likewise. With the
// frames below a word frame emits its word once (the penalty then lets the blank win), a
// silent frame emits nothing, and a busy frame never yields the blank (it alternates 0, 1, …).
//
//   decoder                   "decoder_out" [1, 640, 1] = the penalty; "h_out" = h_in + 1,
//                             "c_out" = c_in + 1 (the state counts the emitted tokens)
//   joint                     "logits" [1, 1, 1, W] from "encoder" and "decoder"
//   decoder_joint (B1)        both in one model, on "encoder"
//   decoder_joint_noencproj   the same on the projected frame "encoder_proj" [1, 1, 640] (B3)
//   decoder_joint_argmax (B2) "token_id" [1], the arg-max of B1's scores
//   joint_noencproj_batched   "encoder_proj" [1, K, 640] and "decoder" → "logits" [1, K, 1, W]

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml {
class MLMultiArray;
enum class MLMultiArrayDataType : std::int32_t;
}  // namespace coreml

namespace testsupport {

struct TinyNemotronStepOptions {
    std::int64_t vocabSize = 8;    // as the tiny model folders; the blank is vocabSize
    std::int64_t encoderDim = 16;  // at least vocabSize + 1
    std::int64_t decoderHidden = 4;
    std::int64_t decoderLayers = 2;
    std::int64_t batchedK = 4;
    bool halfLogits = false;  // every "logits" as 16-bit floats
    // Outputs left out, by model stem ("decoder" → "h_out"), for the failure paths.
    std::map<std::string, std::string> withoutOutput;
};

struct TinyNemotronStepModels {
    using Frame = std::vector<float>;  // the W scores a frame carries

    // Writes the six step bundles ("<stem>.mlmodelc") into `folder`.
    static void write(const std::filesystem::path& folder, const TinyNemotronStepOptions& options = {});

    // Frames of the rule for `options`' vocabulary.
    static Frame silence(const TinyNemotronStepOptions& options = {});  // the blank at once
    static Frame word(std::int64_t token, const TinyNemotronStepOptions& options = {});
    // Never the blank: 0 unless 0 was fed, then 1.
    static Frame busy(const TinyNemotronStepOptions& options = {});

    // The chunk's "encoded" [1, encoderDim, T] and "encoder_proj" [1, T, 640] of `frames`, of
    // 32- or 16-bit floats.
    static std::shared_ptr<coreml::MLMultiArray> encoded(const std::vector<Frame>& frames,
                                                         coreml::MLMultiArrayDataType type,
                                                         const TinyNemotronStepOptions& options = {});
    static std::shared_ptr<coreml::MLMultiArray> projection(const std::vector<Frame>& frames,
                                                            coreml::MLMultiArrayDataType type,
                                                            std::int64_t width = 640);
};

}  // namespace testsupport
