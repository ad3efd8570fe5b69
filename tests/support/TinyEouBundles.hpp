#pragma once
// Tiny end-of-utterance streaming bundles, written with BundleWriter and run by the real model
// runtime. They keep the real feature names and the fixed cache shapes ([17, 1, 70, 512],
// [17, 1, 512, 8], pre-cache [1, 128, preCacheSize]) with a small frame width H, and compute
// something simple and exact:
//
//   encoder  a counter: "cache_last_channel_len" counts the frames decoded so far, and
//            "encoded_output" [1, H, validOutputLen + 1] holds the script's rows for frames
//            counter … counter + validOutputLen (the script cycles); the other caches pass
//            through unchanged. The audio is not looked at.
//   decoder  "decoder" [1, H, U]: −1000 at the slot of the last emitted token (its last step;
//            earlier steps hold +1000 there, so reading the wrong step shows), "h_out" = h + 1
//            (counts steps), "c_out" = the token fed in.
//   joint    the token of the arg-max slot of encoder + decoder step (ties: the lowest slot).
//   fused    the decoder and the joint in one model.
//
// Slots: 0 is the blank (1026), 1 the end of utterance (1024), slot k + 2 token k. A script row
// lists the tokens a frame emits, in order: the first scores 3, the second 2, the third 1; an
// empty row is silence. As the last emitted token is suppressed, a row repeating the previous
// frame's token emits nothing for it, and a row [a, b] emits a then b.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/streaming/StreamingChunkSize.hpp"

namespace testsupport {

struct TinyEouBundleOptions {
    static constexpr std::int64_t eou = 1024;

    // The tokens of each encoder frame of the stream, cycled; eou for the end of utterance.
    std::vector<std::vector<std::int64_t>> script{{0}};
    std::int64_t width = 16;         // H: tokens 0 … width − 3
    std::int64_t decoderSteps = 1;   // U of the "decoder" output
    bool withFusedModel = true;
    // Broken and unusual variants.
    bool encoderWithoutOutput = false;  // no "encoded_output"
    bool encoderHalfPrecision = false;  // "encoded_output" as 16-bit floats
    bool encoderIntegers = false;       // "encoded_output" as 32-bit integers
    bool encoderWithoutLength = false;  // no "new_cache_last_channel_len": the counter stays
    bool jointWithoutTokenId = false;   // no "token_id" (joint and fused)
};

struct TinyEouBundles {
    // Writes the four bundles (three without the fused model) and "vocab.json" into `folder`,
    // shaped for `size`.
    static void write(const std::filesystem::path& folder, sonwright::StreamingChunkSize size,
                      const TinyEouBundleOptions& options = {});
    // Writes the three variants into `root`/"160ms", "320ms" and "1280ms", as the hub
    // repository holds them.
    static void writeRepository(const std::filesystem::path& root, const TinyEouBundleOptions& options = {});
    // A vocabulary object {"0": "▁w0", "1": "▁w1", …} for tokens 0 … width − 3, without the ids
    // in `missing`.
    static std::string vocabularyJson(std::int64_t width, const std::set<std::int64_t>& missing = {});
    // The transcript of `ids` under that vocabulary (every id present): "w0 w1 …".
    static std::string text(const std::vector<std::int64_t>& ids);
};

}  // namespace testsupport
