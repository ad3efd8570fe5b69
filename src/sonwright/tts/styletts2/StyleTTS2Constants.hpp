#pragma once
// The fixed numbers of the StyleTTS2 family: sample rates, token buckets, the reference mel,
// the diffusion schedule and the style vector layout.

#include <array>
#include <cstddef>

namespace sonwright {

struct StyleTTS2Constants {
    StyleTTS2Constants() = delete;

    static constexpr int sampleRate = 24000;  // output and reference audio, Hz
    static constexpr int hopSamples = 300;    // samples per alignment frame
    static constexpr int tailTrimSamples = 50;  // cut from the end of every synthesized chunk
    static constexpr int defaultBertTokens = 57;  // token axis of the base BERT and sampler models
    static constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};  // ascending

    // The manager's chunk length in characters: the larger of the largest bucket and 64,
    // minus one (255).
    static int maxPhonemeChunkChars();

    static constexpr int melFilterSampleRate = 16000;  // the mel bank is laid out for this rate
    static constexpr int melNFFT = 2048;
    static constexpr int melWinLength = 1200;
    static constexpr int melHopLength = 300;
    static constexpr int melNMels = 80;
    static constexpr float melLogEpsilon = 0.00001F;
    static constexpr float melLogMean = -4.0F;
    static constexpr float melLogStd = 4.0F;

    static constexpr int diffusionSteps = 5;
    static constexpr double sigmaMin = 0.0001;
    static constexpr double sigmaMax = 3.0;
    static constexpr double rhoSchedule = 9.0;

    static constexpr float defaultAlpha = 0.3F;  // weight of the sampled style, decoder half
    static constexpr float defaultBeta = 0.7F;   // weight of the sampled style, predictor half
    static constexpr int styleDim = 256;
    static constexpr int refSplit = 128;
    static constexpr bool applyHifiganAsrShift = true;
};

}  // namespace sonwright
