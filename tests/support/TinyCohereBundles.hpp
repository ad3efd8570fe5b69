#pragma once
// Tiny Cohere models written with BundleWriter and run by the real model runtime, with the
// real feature names and cache shapes:
//
//   encoder  "input_features" [1, 128, 3500], "feature_length" → "hidden_states" [1, 438, 128]
//            (the first 438 frames, transposed).
//   decoder  one step: "logits" [1, 1, vocabSize] scoring 10 at script[position − 9] (the end
//            token 3 once the script is spoken) and 0 elsewhere, whatever was fed; every
//            "k_cache_<i>_out" / "v_cache_<i>_out" passes its cache through. v2 takes a static
//            self-attention mask [1, 1, 1, 108] and 16-bit caches [1, 8, 108, 128]; v1 a
//            flexible mask [1, 1, 1, step + 1] and 32-bit caches.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TinyCohereDecoderOptions {
    std::vector<std::int64_t> script;  // the tokens generated from position 9 on
    bool v1 = false;
    std::int64_t vocabSize = 32;
    std::string logitsType = "fp16";
    // Broken variants.
    bool notCacheExternal = false;     // caches named "past_key_<i>" / "past_value_<i>"
    bool withoutLogits = false;
    std::int64_t withoutCacheOutput = -1;  // a layer whose "v_cache_<i>_out" is missing
};

struct TinyCohereBundles {
    static constexpr std::int64_t hiddenWidth = 128;

    // "cohere_encoder.mlmodelc" in `folder`; `rank1` gives "hidden_states" a single
    // dimension, `withoutHidden` names the output "other".
    static void writeEncoder(const std::filesystem::path& folder, bool rank1 = false, bool withoutHidden = false);
    // The variant's decoder bundle in `folder`.
    static void writeDecoder(const std::filesystem::path& folder, const TinyCohereDecoderOptions& options);
    // "vocab.json": "<unk>" and the special pieces 0–4 ("<|endoftext|>" at 3), "▁hello" 5,
    // "▁world" 6, "<|en|>" 7, "▁a" … at 8–19, byte pieces "<0xE2>" 20, "<0x82>" 21, "<0xac>" 22,
    // "▁x" 23, "<0xzz>" 24 (an ordinary piece), "" 25, and a key of letters that is skipped.
    static void writeVocabulary(const std::filesystem::path& folder);
};

}  // namespace testsupport
