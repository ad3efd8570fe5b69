#pragma once
// Turns any audio the library is handed into what every model family consumes: mono 32-bit
// float samples at one target rate (16,000 Hz unless the owner asks for another).
//
// Inputs: an audio file (any format libsndfile reads), a PCM buffer, a captured sample
// buffer, or a sample array of known rate. Mono and stereo are mixed to mono (the channel
// average) and resampled with libsoxr at very high quality; three or more channels take a
// plain average-and-linear-interpolation path. Results are always plain arrays.
//
// Thread safety: the fields never change after construction and every call makes its own
// working objects, so one converter may serve several threads at once.

#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"
#include "platform/SampleBuffer.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverterError.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

class AudioConverter {
public:
    // The rates audio is converted from and to; anything outside is not speech audio (a
    // header claiming 1 Hz would multiply a small file 16,000-fold).
    static constexpr double minimumSampleRate = 1'000;
    static constexpr double maximumSampleRate = 768'000;
    static bool isSaneSampleRate(double rate);

    // Target: 32-bit float, one channel, non-interleaved at `sampleRate`. Throws
    // AudioConverterError (invalidSampleRate) unless the rate lies in the range above.
    explicit AudioConverter(double sampleRate, bool debug = false);
    // Target: `targetFormat`, or 32-bit float mono at 16,000 Hz when absent. Throws
    // invalidSampleRate for a format whose rate lies outside the range above.
    explicit AudioConverter(std::optional<platform::AudioFormat> targetFormat = std::nullopt, bool debug = false);

    const platform::AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }
    const AppLogger& logger() const { return logger_; }

    // Every conversion refuses input it cannot turn into sensible samples before allocating
    // for it: a source rate outside the range above (invalidSampleRate) and a sample that is
    // NaN or infinite (nonFiniteSamples); such samples are data, not silence.

    // Reads the whole file, mixes it to mono block by block at the file's rate, then changes
    // the rate once over the whole signal. An unreadable file throws fileReadFailed; a read
    // error after some samples ends the file quietly with the samples read so far. Memory is
    // reserved for what the file's bytes can hold, never for what its header claims; a result
    // longer than one conversion can hold throws outputTooLarge before anything is read. The
    // errors of a file name it.
    std::vector<float> resampleAudioFile(const std::filesystem::path& file) const;
    // A plain copy of the first channel when the buffer is already in the target format, else
    // convertBuffer into the target format.
    std::vector<float> resampleBuffer(const platform::PCMBuffer& buffer) const;
    // Empty in, empty out; the same rate returns the samples unchanged; otherwise the rate is
    // changed. A source rate that is not finite and positive throws failedToCreateSourceFormat.
    std::vector<float> resample(std::span<const float> samples, double sourceRate) const;
    // extractAVAudioPCMBuffer, then always convertBuffer into the target format.
    std::vector<float> resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const;
    // A PCM buffer in the sample buffer's own format holding all its samples.
    platform::PCMBuffer extractAVAudioPCMBuffer(const platform::SampleBuffer& sampleBuffer) const;

    // Converts `buffer` into `format` and returns the first channel of the result.
    std::vector<float> convertBuffer(const platform::PCMBuffer& buffer, const platform::AudioFormat& format) const;
    // Same rate, channel count, sample type and layout as the target.
    bool isTargetFormat(const platform::AudioFormat& format) const { return format == targetFormat_; }

private:
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate, double targetRate) const;
    std::vector<float> convertMono(std::span<const float> mono, double sourceRate, double targetRate,
                                   std::uint32_t inputFrames) const;
    std::vector<float> linearResample(const platform::PCMBuffer& buffer, const platform::AudioFormat& format) const;
    std::vector<float> extractMonoFloat32(const platform::PCMBuffer& buffer) const;

    AppLogger logger_{"AudioConverter"};
    platform::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace sonwright
