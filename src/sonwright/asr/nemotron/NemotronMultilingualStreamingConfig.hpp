#pragma once
// The geometry, sizes, prompts and language tags of a multilingual Nemotron streaming model,
// as its model folder's "metadata.json" gives them.
//
//     auto config = NemotronMultilingualStreamingConfig::fromMetadataFile(folder / "metadata.json");
//     config.validate();                                  // before anything is sized from it
//     std::int64_t prompt = config.promptId("de-AT");     // "de-AT", then "de-AT"/"de" forms
//
// The member defaults describe the published 1,120 ms model. Plain value; any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct NemotronMultilingualStreamingConfig {
    // Samples per mel frame at 16 kHz; fixed, not derived from sampleRate.
    static constexpr std::int64_t hopSamples = 160;

    std::int64_t sampleRate = 16'000;       // Hz
    std::int64_t melFeatures = 128;         // mel bands per frame
    std::int64_t chunkMelFrames = 112;      // new mel frames per chunk (10 ms each)
    std::int64_t chunkMs = 1'120;           // nominal chunk length
    std::int64_t preEncodeCache = 9;        // mel frames carried over from the previous chunk
    std::int64_t totalMelFrames = 121;      // mel frames of one encoder input (carried + new)
    std::int64_t vocabSize = 13'087;        // real tokens
    std::int64_t blankIdx = 13'087;         // id of the blank symbol
    std::int64_t encoderDim = 1'024;        // width of an encoder frame
    std::int64_t decoderHidden = 640;       // width of the decoder LSTM state
    std::int64_t decoderLayers = 2;         // decoder LSTM layers
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1'024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1'024, 8};
    std::int64_t numPrompts = 128;          // prompt ids the encoder accepts
    std::int64_t defaultPromptId = 101;     // prompt when no language is chosen or known
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};  // language code -> prompt id
    std::set<std::int64_t> langTagTokenIds; // ids of the language-tag tokens

    // Reads "metadata.json". Every field has its key ("sample_rate", "mel_features",
    // "chunk_mel_frames", "chunk_ms", "pre_encode_cache", "total_mel_frames", "vocab_size",
    // "blank_idx", "encoder_dim", "decoder_hidden", "decoder_layers", "cache_channel_shape",
    // "cache_time_shape", "num_prompts", "default_prompt_id", "prompt_dictionary",
    // "lang_tag_token_ids"). A key that is missing or holds anything but an integer-valued
    // number (an array of them, or an object of them for the dictionary) takes its fallback:
    // the member default, except chunkMs = chunkMelFrames × 10, totalMelFrames =
    // chunkMelFrames + 9 and blankIdx = "vocab_size" when that key holds an integer. One bad
    // element rejects a whole array or map. Other keys are ignored; no range is checked.
    // Throws ASRError processingFailed naming the file when it cannot be read, naming the
    // parser's complaint when it is not JSON, "Invalid multilingual metadata.json format" when
    // its top level is not an object, and naming "chunk_mel_frames" when it is so large that
    // a chunk's sample count would overflow.
    static NemotronMultilingualStreamingConfig fromMetadataFile(const std::filesystem::path& file);

    // Refuses a configuration the recogniser cannot run with ASRError processingFailed naming
    // the metadata key, the value and what is allowed: mel, chunk, total and decoder sizes
    // must be positive, the carried frames 0 or more and at most the total, cache dimensions
    // positive and their element counts bounded, the encoder width positive, the blank id in
    // 0 … 2^31 − 1 and the default and dictionary prompt ids within 32 bits.
    void validate() const;

    // chunkMelFrames × 160: 17,920 samples for the defaults.
    std::int64_t chunkSamples() const { return chunkMelFrames * hopSamples; }

    // The prompt id for a language code, first hit wins: absent or empty gives
    // defaultPromptId; then the code as given; the code with "_" turned into "-"; for a code
    // of two hyphen-separated parts, "xx-YY" (first part lower-cased, second upper-cased);
    // the first part lower-cased; else defaultPromptId. So en_us and EN-us find "en-US",
    // pt-BR falls back to "pt" and -de finds "de".
    std::int64_t promptId(std::optional<std::string_view> language) const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace sonwright
