#pragma once
// A NeuTts repository folder in the real formats, small enough for tests: "tokenizer.json",
// the four "samples/<speaker>.json" and the three compiled bundles, run by our own runtime.
//
//   TinyNeuTtsRepository::Options options;
//   options.prefillLogits[TinyNeuTtsRepository::speech0 + 3] = 5;   // the first draw is code 3
//   TinyNeuTtsRepository::write(dir.path() / "neutts-2e", options);
//
// Ids: 0 "<|TEXT_PROMPT_START|>", 1 "<|TEXT_PROMPT_END|>", 2 "<|SPEECH_GENERATION_START|>",
// 3 "<|SPEECH_GENERATION_END|>", 4 "<|HAPPY|>", 5 "h", 6 "i", 7 "Ġ" (a space), and from 8
// "<|speech_0|>" on the speech tokens up to the vocabulary's end. Text made of "h", "i" and
// spaces encodes one id per character.
//
// The prefill answers any prompt with `prefillLogits` and the caches `kvK` and `kvV` (single
// precision, layer after layer). The decode model holds layerCount pairs of half-precision
// states [1, vocabularySize] ("kv_k_<l>", "kv_v_<l>") and answers the fed token t with row t
// of `decodeTable` (or, with hiddenSize above 0, a random embedding of t through a random
// projection) plus the states "kv_k_0" and "kv_v_<last layer>", so its scores show what was
// seeded. The codec echoes its codes as samples of `codecOutputType` ("fp32", "fp16", or
// "int32", which a synthesizer must refuse).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TinyNeuTtsRepository {
    static constexpr std::int64_t textPromptStart = 0, textPromptEnd = 1, speechStart = 2, speechEnd = 3, happy = 4;
    static constexpr std::int64_t letterH = 5, letterI = 6, space = 7, speech0 = 8;

    struct Options {
        std::int64_t vocabularySize = 16;
        std::int64_t layerCount = 2;
        // Empty: zeros of the right size.
        std::vector<double> prefillLogits;
        std::vector<double> kvK;
        std::vector<double> kvV;
        std::vector<double> decodeTable;  // vocabularySize × vocabularySize
        std::int64_t hiddenSize = 0;
        std::string codecOutputType = "fp32";
        std::vector<std::int64_t> referenceCodes = {0, 1};
        std::string referenceText = "hi";
    };

    // Writes the repository into `repoDir` (created when missing).
    static void write(const std::filesystem::path& repoDir, const Options& options);
    // Only the speaker files.
    static void writeSpeakers(const std::filesystem::path& repoDir, const std::vector<std::int64_t>& codes,
                              const std::string& text);
};

}  // namespace testsupport
