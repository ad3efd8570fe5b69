#pragma once
// Helpers shared by the chunk decoding roads of ChunkProcessor (not part of its interface).

#include <chrono>
#include <cstdint>
#include <vector>

#include "sonwright/asr/parakeet/ASRResult.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"

namespace sonwright::chunking {

enum class MisalignedOutput { fails, dropped };

// The decoded tokens as chunk tokens: none when nothing was emitted or the encoder reported no
// frame. Token, timestamp and confidence counts that differ fail with processingFailed (or
// give no tokens); durations of another count become zeros.
std::vector<ChunkToken> tokensOf(const AsrManager::InferenceResult& decoded, MisalignedOutput misaligned);

// The engine's vocabulary in id order.
ChunkProcessor::Vocabulary orderedVocabulary(const AsrManager& engine);

// Text, token timings and confidence of the merged tokens on `engine`.
ASRResult assembleResult(const AsrManager& engine, const std::vector<ChunkToken>& tokens, std::int64_t totalSamples,
                         std::chrono::steady_clock::time_point startTime);

// `samples` lengthened with zeros to `window` samples (never shortened).
std::vector<float> paddedToWindow(std::vector<float> samples, std::int64_t window);

}  // namespace sonwright::chunking
