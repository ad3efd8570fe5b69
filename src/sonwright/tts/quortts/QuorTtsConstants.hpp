#pragma once
// The fixed sizes and settings of the QuorTts voice-cloning synthesizer. Pure constants.

#include <array>
#include <cstdint>

namespace sonwright::QuorTtsConstants {

inline constexpr std::int64_t melSampleRate = 24'000;     // prompt audio and feature frames
inline constexpr std::int64_t outputSampleRate = 48'000;  // synthesized speech
inline constexpr std::int64_t nFFT = 1'024;
inline constexpr std::int64_t hopLength = 256;             // 24 kHz samples per feature frame
inline constexpr std::int64_t nMels = 100;
inline constexpr float logMelFloor = 1e-7f;  // ln(1e-7) ≈ −16.118095 is the vocoder's silence
inline constexpr float featScale = 0.1f;     // log-mel to decoder features
inline constexpr std::int64_t maxTokens = 256;   // prompt and text tokens plus the pad slot
inline constexpr std::int64_t maxFrames = 1'024;  // frames on the decoder canvas
inline constexpr std::int64_t featDim = 100;
inline constexpr std::int64_t numSteps = 4;
inline constexpr double tShift = 0.5;
inline constexpr float guidanceScale = 3.0f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;
inline constexpr double maxPromptSeconds = 5.0;  // 120,000 samples at 24 kHz
inline constexpr std::array<std::int64_t, 2> vocoderBuckets = {282, 555};
inline constexpr std::int64_t hop48k = 512;  // output samples per generated frame
inline constexpr std::uint64_t defaultSeed = 42;

}  // namespace sonwright::QuorTtsConstants
