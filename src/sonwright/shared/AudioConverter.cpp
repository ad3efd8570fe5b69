/*
 * Converts audio files, PCM buffers, sample buffers and raw samples into one channel of floats at
 * the target rate. File audio is read and mixed to mono block by block, then resampled in one
 * piece; buffers with one or two channels and raw samples use the platform resampler, while
 * buffers with three or more are interpolated linearly. Samples are checked for NaN and infinity
 * before resampling, and sizes are checked against a 32-bit frame limit. Conversions read the
 * target format and debug flag set at construction and keep no state between calls.
 */
#include "sonwright/shared/AudioConverter.hpp"

#include "platform/AudioFile.hpp"
#include "platform/Resampler.hpp"
#include "sonwright/shared/ASRConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonwright {

namespace {

// Frame counts are 32-bit in the buffers. A double holds this limit exactly, so sizes can be
// computed as doubles and compared before any narrowing cast.
constexpr double maxFrames = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

platform::AudioFormat monoFormat(double rate) {
    auto format = platform::AudioFormat::makeStandard(rate, 1);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    return *format;
}

platform::AudioFormat validTarget(double sampleRate) {
    auto format = platform::AudioFormat::makeStandard(sampleRate, 1);
    // Both a format that cannot be built and a rate out of range are reported as an invalid rate,
    // so the dereference below has a value.
    if (!format || !AudioConverter::isSaneSampleRate(sampleRate)) throw AudioConverterError::invalidSampleRate(sampleRate);
    return *format;
}

platform::AudioFormat validTarget(const platform::AudioFormat& format) {
    if (!AudioConverter::isSaneSampleRate(format.sampleRate())) {
        throw AudioConverterError::invalidSampleRate(format.sampleRate());
    }
    // The format is kept as given, channel count included, and convertBuffer later uses that count
    // to choose how stereo input is reduced.
    return format;
}

// Samples are data: a NaN or an infinity would spread through the resampler and reach a
// model as garbage, so they are refused where they enter.
void requireFinite(std::span<const float> samples, const std::optional<std::string>& file, std::uint64_t offset = 0) {
    const auto bad = std::find_if(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); });
    if (bad != samples.end()) {
        // The offset turns a position within a block into one within the whole file: index 5 of a
        // block that follows 32000 samples is reported as 32005.
        throw AudioConverterError::nonFiniteSamples(file, offset + static_cast<std::uint64_t>(bad - samples.begin()));
    }
}

void requireSaneSourceRate(double rate) {
    if (!AudioConverter::isSaneSampleRate(rate)) throw AudioConverterError::invalidSampleRate(rate);
}

}  // namespace

// A NaN rate fails both comparisons and is therefore refused.
bool AudioConverter::isSaneSampleRate(double rate) { return rate >= minimumSampleRate && rate <= maximumSampleRate; }

AudioConverter::AudioConverter(double sampleRate, bool debug) : targetFormat_(validTarget(sampleRate)), debug_(debug) {}

AudioConverter::AudioConverter(std::optional<platform::AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? validTarget(*targetFormat)
                                 : *platform::AudioFormat::makeStandard(ASRConstants::sampleRate, 1)),
      debug_(debug) {}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& file) const {
    std::optional<platform::AudioFile> audioFile;
    try {
        audioFile.emplace(file);
    } catch (const platform::AudioFileError& error) {
        throw AudioConverterError::fileReadFailed(error.what());
    }
    const double fileRate = audioFile->sampleRate();
    const double targetRate = targetFormat_.sampleRate();
    const auto name = file.string();
    // A header can declare any rate; one no speech audio has would turn a small file into an
    // enormous result (1 Hz to 16 kHz multiplies it by 16,000).
    if (!isSaneSampleRate(fileRate)) {
        throw AudioConverterError::invalidSampleRate(name, fileRate, minimumSampleRate, maximumSampleRate);
    }
    // The header's frame count is only a hint: never reserve more than the bytes can hold, and
    // refuse before reading what could never be converted in one piece.
    const auto plausible = audioFile->plausibleLength();
    // One minute at 44100 Hz is 2646000 frames, which at 16000 Hz gives 960000.
    const double expectedOutput = std::ceil(static_cast<double>(plausible) * targetRate / fileRate);
    if (expectedOutput > maxFrames) {
        throw AudioConverterError::outputTooLarge(name, fileRate, static_cast<std::uint64_t>(expectedOutput));
    }
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(plausible));
    // About one second of audio per read, but at least 4096 frames when the rate is lower than
    // that.
    const auto blockSize = std::max<std::int64_t>(4096, static_cast<std::int64_t>(fileRate));

    while (audioFile->framePosition() < audioFile->length()) {
        // The last block shrinks to the frames that remain, and the cast is applied only after
        // that limit.
        const auto capacity = static_cast<std::uint32_t>(std::min(blockSize, audioFile->length() - audioFile->framePosition()));
        auto buffer = platform::PCMBuffer::make(audioFile->processingFormat(), capacity);
        if (!buffer) throw AudioConverterError::failedToCreateBuffer();
        std::uint32_t read = 0;
        try {
            read = audioFile->read(*buffer, capacity);
        } catch (const platform::AudioFileError& error) {
            // A read error is thrown only if nothing was read before it. Later in the file it ends
            // the loop, and the samples gathered so far are converted.
            if (samples.empty()) throw AudioConverterError::fileReadFailed(error.what());
            break;
        }
        // Ends the loop if the file delivers less than its length claims; without this the
        // position would never reach that length.
        if (read == 0) break;
        const auto mono = extractMonoFloat32(*buffer);
        // Checked after mixing and before appending, so samples.size() is still the position where
        // this block starts.
        requireFinite(mono, name, samples.size());
        samples.insert(samples.end(), mono.begin(), mono.end());
    }

    // A file without frames gives an empty result, not an error.
    if (samples.empty()) return {};
    if (fileRate == targetRate) return samples;
    // Computed again from the samples really read, since the earlier figure rested on an estimate
    // of the length.
    const double output = std::ceil(static_cast<double>(samples.size()) * targetRate / fileRate);
    if (output > maxFrames) throw AudioConverterError::outputTooLarge(name, fileRate, static_cast<std::uint64_t>(output));
    // Resampling the whole recording at once leaves no seams where the read blocks met.
    return resampleWithAVAudio(samples, fileRate, targetRate);
}

std::vector<float> AudioConverter::resampleBuffer(const platform::PCMBuffer& buffer) const {
    // Already in the target format, so channel 0 is copied without resampling. The samples are
    // still checked, as they would be on the other path.
    if (isTargetFormat(buffer.format())) {
        const float* data = buffer.floatChannelData(0);
        if (!data || buffer.frameLength() == 0) return {};
        const std::span<const float> samples(data, buffer.frameLength());
        requireFinite(samples, std::nullopt);
        return {samples.begin(), samples.end()};
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate) const {
    // Returns before the source rate is looked at, so empty input gives an empty result whatever
    // the rate.
    if (samples.empty()) return {};
    // Comes before the equal-rate shortcut, so samples that are merely copied are checked too.
    requireFinite(samples, std::nullopt);
    if (sourceRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
    return resampleWithAVAudio(samples, sourceRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const {
    return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

platform::PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const platform::SampleBuffer& sampleBuffer) const {
    // The steps run from cheap to costly: description, format, sample count, and only then the
    // allocation and the copy. A count of zero skips the copy and returns an empty buffer.
    const auto& description = sampleBuffer.streamDescription();
    if (!description) throw AudioConverterError::sampleBufferFormatMissing();
    const auto format = platform::AudioFormat::fromStreamDescription(*description);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::uint32_t count = sampleBuffer.sampleCount();
    // A count the data cannot back fails before anything that size is allocated.
    if (count > 0 && !sampleBuffer.holdsAllSamples())
        throw AudioConverterError::sampleBufferCopyFailed(platform::SampleBuffer::statusDataTooShort);
    auto buffer = platform::PCMBuffer::make(*format, count);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    buffer->setFrameLength(count);
    if (count > 0) {
        const std::int32_t status = sampleBuffer.copyPCMData(0, count, *buffer);
        if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return std::move(*buffer);
}

std::vector<float> AudioConverter::convertBuffer(const platform::PCMBuffer& buffer, const platform::AudioFormat& format) const {
    const auto& input = buffer.format();
    requireSaneSourceRate(input.sampleRate());
    // Three or more channels leave here; the code below handles one or two. The result is a single
    // channel on either path, even when the target format has more.
    if (input.channelCount() >= 3) return linearResample(buffer, format);
    // Into one channel the two are averaged; into two or more the first channel maps through.
    std::vector<float> mono(buffer.frameLength());
    if (format.channelCount() == 1) buffer.mixToMonoFloat(mono.data());
    else buffer.copyChannelAsFloat(0, mono.data());
    requireFinite(mono, std::nullopt);
    // The buffer's frame count is passed along only for the debug message.
    return convertMono(mono, input.sampleRate(), format.sampleRate(), buffer.frameLength());
}

std::vector<float> AudioConverter::convertMono(std::span<const float> mono, double sourceRate, double targetRate,
                                               std::uint32_t inputFrames) const {
    // For 44100 samples from 44100 to 16000 Hz this is 16000.
    const double estimate = std::ceil(targetRate / sourceRate * static_cast<double>(mono.size()));
    // Written as a negated comparison so that a NaN estimate is refused as well.
    if (!(estimate <= maxFrames)) throw AudioConverterError::inputTooLarge(mono.size());
    std::vector<float> result;
    if (sourceRate == targetRate) {
        result.assign(mono.begin(), mono.end());
    } else {
        try {
            result = platform::Resampler::resample(mono, sourceRate, targetRate);
        } catch (const platform::ResamplerError& error) {
            // Rethrown as this class's own error type, so callers need not handle the resampler's.
            throw AudioConverterError::conversionFailed(error.what());
        }
    }
    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples → " + std::to_string(result.size()) +
                      " samples, ratio: " +
                      platform::formatRate(static_cast<double>(result.size()) / static_cast<double>(inputFrames)));
    }
    return result;
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double targetRate) const {
    // Called only for the exception: the formats are discarded. A rate for which no format can be
    // made is thus reported as a format failure before the range check is reached.
    monoFormat(sourceRate);
    monoFormat(targetRate);
    requireSaneSourceRate(sourceRate);
    // Must precede the cast below, which would otherwise cut a larger count down to 32 bits.
    if (static_cast<double>(samples.size()) > maxFrames) throw AudioConverterError::inputTooLarge(samples.size());
    return convertMono(samples, sourceRate, targetRate, static_cast<std::uint32_t>(samples.size()));
}

std::vector<float> AudioConverter::linearResample(const platform::PCMBuffer& buffer, const platform::AudioFormat& format) const {
    // Requires float channel data, even though the mixing itself goes through mixToMonoFloat.
    if (!buffer.floatChannelData(0)) throw AudioConverterError::failedToCreateBuffer();
    const std::uint32_t n = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount();
    std::vector<float> mono(n);
    buffer.mixToMonoFloat(mono.data());
    requireFinite(mono, std::nullopt);

    const double inRate = buffer.format().sampleRate();
    const double outRate = format.sampleRate();
    // Equal rates need no interpolation, and the mixed samples are returned without a debug
    // message.
    if (inRate == outRate) return mono;

    // Input samples per output sample: 48000 to 16000 Hz gives 3, and 8000 to 16000 Hz gives 0.5.
    const double step = inRate / outRate;
    // Truncated, so a partial last sample is dropped: 10 frames from 44100 to 16000 Hz have step
    // 2.75625, and 3.63 becomes 3.
    const double outputCount = std::trunc(static_cast<double>(n) / step);
    if (!(outputCount <= maxFrames)) throw AudioConverterError::inputTooLarge(n);
    std::vector<float> out(static_cast<std::size_t>(outputCount));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Multiplied afresh from the index each time, so rounding errors do not add up over a long
        // buffer.
        const double position = step * static_cast<double>(i);
        const auto k = static_cast<std::uint64_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        // Weights the two neighbours by distance. With step 2.75625, output 1 falls between inputs
        // 2 and 3 and takes 0.24375 of the former and 0.75625 of the latter.
        if (k + 1 < n) out[i] = (1 - fraction) * mono[k] + mono[k + 1] * fraction;
        else if (k + 1 == n) out[i] = mono[k];
        else out[i] = 0;
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " + platform::formatRate(inRate) +
                      "Hz → " + platform::formatRate(outRate) + "Hz");
    }
    return out;
}

std::vector<float> AudioConverter::extractMonoFloat32(const platform::PCMBuffer& buffer) const {
    // An empty buffer returns at once, without a call to the mixer.
    if (buffer.frameLength() == 0) return {};
    std::vector<float> mono(buffer.frameLength());
    buffer.mixToMonoFloat(mono.data());
    return mono;
}

}  // namespace sonwright
