#pragma once
// The PocketTTS hub repository in miniature, in the real formats: compiled bundles whose
// feature names and shapes are those the model store discovers (the models themselves only
// pass values through), the "constants_bin" files, a built-in voice, both Mimi encoders, the
// projection files, and files the pack download must leave alone.

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

struct TinyPocketTtsRepository {
    static constexpr std::string_view remotePath = "Marrowfield/pocket-tts-coreml";
    static constexpr std::string_view voice = "alba";  // the built-in voice of every pack
    static constexpr int voiceSeqLen = 3;               // its cached positions

    // The whole hub tree below `root`: packs "v2.1/english", "v2.1/german" (with its own Mimi
    // encoder) and "v2.1/french_24l" (with "speaker_proj_weight.bin"), the shared encoder and
    // "encoder_recover_pinv.bin". "pocket_state.mlmodelc" is not on the hub.
    static void writeHubTree(const std::filesystem::path& root);

    // One pack folder with the bundles of every placement and precision, "constants_bin", and
    // the files the download skips (".DS_Store", "verify.wav", "model.mlpackage/…",
    // "constants/…"). `layers` sizes the discovered caches.
    static void writePack(const std::filesystem::path& languageFolder, int layers);
    // The "constants_bin" files, with the built-in voice's snapshot for `layers` layers.
    static void writeConstants(const std::filesystem::path& constantsFolder, int layers);

    // A conditioner ("cond_prefill", positions advance by "valid_len") or flow language model
    // step (the transformer output repeats "bos_emb", the end-of-speech logit is 0) with
    // `layers` caches named as the GPU builds name them.
    static std::filesystem::path writeConditioner(const std::filesystem::path& folder, const std::string& bundle,
                                                  int layers);
    static std::filesystem::path writeFlowLM(const std::filesystem::path& folder, const std::string& bundle, int layers);
    // The Neural Engine builds "cond_prefill_ane" and "flowlm_step_ane": the same, with the
    // split cache layout under its fixed names ("k_cache<i>", "v_cache<i>", "position<i>" in,
    // "new_…" out; "transformer_out" repeats the input frame and "is_eos" is 0).
    static std::filesystem::path writeAneConditioner(const std::filesystem::path& folder, int layers);
    static std::filesystem::path writeAneFlowLM(const std::filesystem::path& folder, int layers);
    // The fused flow decoder: the latent is the noise plus the first 32 transformer values.
    static std::filesystem::path writeFlowDecoder(const std::filesystem::path& folder);
    static std::filesystem::path writeMimiDecoder(const std::filesystem::path& folder);
    // A Mimi encoder: frame k of its output is samples k·1920 … k·1920 + 1023 of the audio,
    // times `scale` (so the shared and the pack's encoder differ).
    static std::filesystem::path writeMimiEncoder(const std::filesystem::path& folder, const std::string& bundle,
                                                  double scale);
    // The two-function stateful "pocket_state.mlmodelc" with `layers` pairs of key and value
    // states (tinymodels::writeStateModel, without "new_position").
    static std::filesystem::path writePocketState(const std::filesystem::path& languageFolder, int layers = 6);

    // 32,768 floats (a projection matrix) whose values follow from `seed`.
    static std::string projectionFile(unsigned seed);
};

}  // namespace testsupport
