#pragma once
// The frame geometry and sizes of an English Nemotron streaming model, as its model folder's
// "metadata.json" gives them.
//
//     auto config = NemotronStreamingConfig::fromMetadataFile(folder / "metadata.json");
//     config.validate();                       // before anything is sized from it
//     std::int64_t samples = config.chunkSamples();   // 16 kHz samples of one chunk
//
// The member defaults describe the 2,240 ms model. A metadata file that lacks a frame key
// falls back to the 1,120 ms geometry instead (see fromMetadataFile). Plain value; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonwright {

// A namespace for the streaming encoder of the English Nemotron model; it has no members.
struct NemotronEncoder {
    NemotronEncoder() = delete;
};

struct NemotronStreamingConfig {
    // Samples per mel frame at 16 kHz; fixed, not derived from sampleRate.
    static constexpr std::int64_t hopSamples = 160;
    // The most elements a cache, the mel input or a chunk may hold (the real model's channel
    // cache holds 1,720,320).
    static constexpr std::int64_t maxElements = 2'147'483'647;

    std::int64_t sampleRate = 16'000;       // Hz; the front end is fixed at 16 kHz
    std::int64_t melFeatures = 128;         // mel bands per frame
    std::int64_t chunkMelFrames = 224;      // new mel frames per chunk
    std::int64_t chunkMs = 2'240;           // nominal chunk length (logs, display name)
    std::int64_t preEncodeCache = 9;        // mel frames carried over from the previous chunk
    std::int64_t totalMelFrames = 233;      // mel frames of one encoder input (carried + new)
    std::int64_t vocabSize = 1'024;         // real tokens
    std::int64_t blankIdx = 1'024;          // id of the blank symbol
    std::int64_t encoderDim = 1'024;        // width of an encoder frame
    std::int64_t decoderHidden = 640;       // width of the decoder LSTM state
    std::int64_t decoderLayers = 2;         // decoder LSTM layers
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1'024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1'024, 8};

    // Reads "metadata.json". Every field has its key ("sample_rate", "mel_features",
    // "chunk_mel_frames", "chunk_ms", "pre_encode_cache", "total_mel_frames", "vocab_size",
    // "blank_idx", "encoder_dim", "decoder_hidden", "decoder_layers", "cache_channel_shape",
    // "cache_time_shape"); a key that is missing or holds anything but an integer-valued
    // number (a list of them for the shapes) gives that field's fallback: the member default,
    // except chunkMelFrames 112, chunkMs 1120 and totalMelFrames 121. Other keys are ignored.
    // Throws ASRError processingFailed naming the file when it cannot be read, naming the
    // parser's complaint when it is not JSON, and "Invalid metadata.json format" when its top
    // level is not an object. Does not validate.
    static NemotronStreamingConfig fromMetadataFile(const std::filesystem::path& file);

    // The top-level object of a model folder's "metadata.json", shared by the English and the
    // multilingual readers. Throws ASRError processingFailed naming the file when it cannot be
    // read, naming the parser's complaint when it is not JSON, and `notAnObjectMessage` when
    // its top level is not an object.
    static nlohmann::json readMetadataObject(const std::filesystem::path& file, const std::string& notAnObjectMessage);

    // Refuses a geometry the engine cannot run with ASRError processingFailed naming the
    // metadata key, the value and what is allowed: mel, chunk, total and decoder sizes must be
    // positive, the carried frames 0 or more and at most the total, the blank id in 0 …
    // 2^31 − 1, cache dimensions positive; caches, the mel input and a chunk's samples at most
    // maxElements.
    void validate() const;

    // chunkMelFrames × 160: 35,840 samples for the defaults.
    std::int64_t chunkSamples() const { return chunkMelFrames * hopSamples; }

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace sonwright
