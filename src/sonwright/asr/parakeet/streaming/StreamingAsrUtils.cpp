#include "sonwright/asr/parakeet/streaming/StreamingAsrUtils.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/PCMBuffer.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/shared/AudioConverter.hpp"

namespace sonwright {

void StreamingAsrUtils::appendAudio(const platform::PCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                                         std::int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                              const ChunkHandler& processChunk) {
    if (audioBuffer.empty()) return false;
    const auto chunk = static_cast<std::size_t>(std::max<std::int64_t>(chunkSamples, 1));
    std::size_t consumed = 0;
    // Whole chunks are handed over where they lie; the buffer is trimmed once at the end, or
    // before an error leaves it, so that nothing handed over successfully is handed again.
    try {
        while (audioBuffer.size() - consumed >= chunk) {
            processChunk(std::span<const float>(audioBuffer).subspan(consumed, chunk));
            consumed += chunk;
        }
    } catch (...) {
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        throw;
    }
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!audioBuffer.empty()) {
        // The padding is the flush's own: a failure hands the caller back its samples alone,
        // so that audio appended later does not follow a run of zeros.
        const std::size_t rest = audioBuffer.size();
        audioBuffer.resize(chunk, 0.0f);
        try {
            processChunk(audioBuffer);
        } catch (...) {
            audioBuffer.resize(rest);
            throw;
        }
    }
    audioBuffer.clear();
    return true;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonwright
