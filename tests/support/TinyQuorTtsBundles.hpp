#pragma once
// A tiny QuorTts repository in the real format, run by the real runtime:
//   gpu/TextEncoder    token_embeds[slot] = (id − padding_mask) × 0.01 in all 100 values
//   gpu/FmDecoder      v = (text_condition − x) ÷ (1 − t), so the solver ends on the condition
//   vocoder/VocoderK   each frame becomes 512 samples of 0.01 × the mean of its 100 bins
// plus "tokens.txt" and "config.json"; and the raw DEFLATE stream the G2P lexicon ships as.
//
//     TinyQuorTtsBundles::writeRepository(cache / "quortts");

#include <filesystem>
#include <string>

namespace testsupport {

struct TinyQuorTtsBundles {
    // `tokens` is the whole "tokens.txt" ("symbol\tid" lines, "_" the pad).
    static void writeRepository(const std::filesystem::path& repository, const std::string& tokens = "_\t0\na\t1\n");

    // `text` as a raw DEFLATE stream (no zlib header or trailer).
    static std::string deflateRaw(const std::string& text);
};

}  // namespace testsupport
