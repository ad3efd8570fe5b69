#pragma once
// The steps a chunked streaming engine takes around its model calls: appending captured audio
// to its sample buffer, clearing its per-stream state, flushing the buffer when the stream
// ends, and turning token ids into text.
//
//     StreamingAsrUtils::appendAudio(buffer, converter_, audioBuffer_);
//     ...
//     StreamingAsrUtils::processRemainingAudio(audioBuffer_, chunkSamples,
//                                              [&](std::span<const float> chunk) { decode(chunk); });
//
// Stateless: every function works on arrays the calling engine owns and passes in; the engine
// calls them from inside its own serialised operations. No locks are taken.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace platform {
class PCMBuffer;
}

namespace sonwright {

class AudioConverter;
class Tokenizer;

struct StreamingAsrUtils {
    using ChunkHandler = std::function<void(std::span<const float> chunk)>;

    // Converts `buffer` with `converter` (mono 32-bit float at its target rate) and appends
    // the samples to `audioBuffer`. A conversion error passes on unchanged and `audioBuffer`
    // is left as it was.
    static void appendAudio(const platform::PCMBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);

    // Empties both arrays and sets the counter to 0.
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                                 std::int64_t& processedChunks);

    // Hands the whole buffer to `processChunk` when a stream ends: every whole chunk of
    // `chunkSamples` samples in order, then the rest padded with zeros to one chunk, and
    // empties the buffer. Returns whether any chunk was handed over (false for an empty
    // buffer). An error of the handler passes on unchanged; the chunks handed over before it
    // are removed, and the buffer keeps the failing chunk (without the padding, when it was
    // the rest) and everything after it. `chunkSamples` must be at least 1. The handler must
    // not change `audioBuffer`: the chunk it gets lies in it.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                      const ChunkHandler& processChunk);

    // The pieces of `ids` joined as Tokenizer::decode joins them: ids without a piece leave no
    // trace, "▁" becomes a space, spaces are trimmed at both ends; no ids give "".
    static std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);
};

}  // namespace sonwright
