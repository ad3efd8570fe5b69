/*
 * Builds the mel spectrogram object with fixed front-end settings, leaving only the band count to
 * the caller, and runs it on one span of samples at a time, wrapping the flat result as a model
 * input array.
 */
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronMelExtractor.hpp"

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"

namespace sonwright {

NemotronMelExtractor NemotronMelExtractor::make(std::int64_t melFeatures) {
    // At this rate the hop of 160 samples is 10 ms and the window of 400 samples is 25 ms, so
    // neighbouring windows overlap by 240 samples.
    constexpr std::int64_t sampleRate = 16'000;
    constexpr std::int64_t nFFT = 512;
    constexpr std::int64_t hop = 160;
    constexpr std::int64_t window = 400;
    constexpr std::int64_t padTo = 1;
    return {std::make_shared<AudioMelSpectrogram>(sampleRate, melFeatures, nFFT, hop, window,
                                                  AudioMelSpectrogram::defaultPreemph, padTo,
                                                  AudioMelSpectrogram::defaultLogFloor,
                                                  AudioMelSpectrogram::LogFloorMode::additive, false),
            melFeatures, hop};
}

std::shared_ptr<coreml::MLMultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    // The band-major result of the centred framing is the array's own order: one copy, no
    // transpose.
    const auto result = mel->computeFlat(samples, 0);
    return mel->makeMelArray(result, AudioMelSpectrogram::Layout::melMajor, AudioMelSpectrogram::Layout::melMajor);
}

}  // namespace sonwright
