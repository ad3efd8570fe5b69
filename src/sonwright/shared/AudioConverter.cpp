#include "sonwright/shared/AudioConverter.hpp"

#include "platform/AudioFile.hpp"
#include "platform/Resampler.hpp"
#include "sonwright/shared/ASRConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonwright {

namespace {

constexpr double maxFrames = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

platform::AudioFormat monoFormat(double rate) {
    auto format = platform::AudioFormat::makeStandard(rate, 1);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    return *format;
}

platform::AudioFormat validTarget(double sampleRate) {
    auto format = platform::AudioFormat::makeStandard(sampleRate, 1);
    if (!format) throw AudioConverterError::invalidSampleRate(sampleRate);
    return *format;
}

}  // namespace

AudioConverter::AudioConverter(double sampleRate, bool debug) : targetFormat_(validTarget(sampleRate)), debug_(debug) {}

AudioConverter::AudioConverter(std::optional<platform::AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat : *platform::AudioFormat::makeStandard(ASRConstants::sampleRate, 1)), debug_(debug) {}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& file) const {
    std::optional<platform::AudioFile> audioFile;
    try {
        audioFile.emplace(file);
    } catch (const platform::AudioFileError& error) {
        throw AudioConverterError::fileReadFailed(error.what());
    }
    const double fileRate = audioFile->sampleRate();
    std::vector<float> samples;
    // The header's frame count is only a hint: never reserve more than the bytes can hold.
    samples.reserve(static_cast<std::size_t>(audioFile->plausibleLength()));
    const auto blockSize = std::max<std::int64_t>(4096, static_cast<std::int64_t>(fileRate));

    while (audioFile->framePosition() < audioFile->length()) {
        const auto capacity = static_cast<std::uint32_t>(std::min(blockSize, audioFile->length() - audioFile->framePosition()));
        auto buffer = platform::PCMBuffer::make(audioFile->processingFormat(), capacity);
        if (!buffer) throw AudioConverterError::failedToCreateBuffer();
        std::uint32_t read = 0;
        try {
            read = audioFile->read(*buffer, capacity);
        } catch (const platform::AudioFileError& error) {
            if (samples.empty()) throw AudioConverterError::fileReadFailed(error.what());
            break;
        }
        if (read == 0) break;
        const auto mono = extractMonoFloat32(*buffer);
        samples.insert(samples.end(), mono.begin(), mono.end());
    }

    if (samples.empty()) return {};
    if (fileRate != targetFormat_.sampleRate()) return resampleWithAVAudio(samples, fileRate, targetFormat_.sampleRate());
    return samples;
}

std::vector<float> AudioConverter::resampleBuffer(const platform::PCMBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        const float* data = buffer.floatChannelData(0);
        if (!data || buffer.frameLength() == 0) return {};
        return {data, data + buffer.frameLength()};
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate) const {
    if (samples.empty()) return {};
    if (sourceRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
    return resampleWithAVAudio(samples, sourceRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const {
    return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

platform::PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const platform::SampleBuffer& sampleBuffer) const {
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
    if (input.channelCount() >= 3) return linearResample(buffer, format);
    // Into one channel the two are averaged; into two or more the first channel maps through.
    std::vector<float> mono(buffer.frameLength());
    if (format.channelCount() == 1) buffer.mixToMonoFloat(mono.data());
    else buffer.copyChannelAsFloat(0, mono.data());
    return convertMono(mono, input.sampleRate(), format.sampleRate(), buffer.frameLength());
}

std::vector<float> AudioConverter::convertMono(std::span<const float> mono, double sourceRate, double targetRate,
                                               std::uint32_t inputFrames) const {
    const double estimate = std::ceil(targetRate / sourceRate * static_cast<double>(mono.size()));
    if (!(estimate <= maxFrames)) throw AudioConverterError::inputTooLarge(mono.size());
    std::vector<float> result;
    if (sourceRate == targetRate) {
        result.assign(mono.begin(), mono.end());
    } else {
        try {
            result = platform::Resampler::resample(mono, sourceRate, targetRate);
        } catch (const platform::ResamplerError& error) {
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
    monoFormat(sourceRate);
    monoFormat(targetRate);
    if (static_cast<double>(samples.size()) > maxFrames) throw AudioConverterError::inputTooLarge(samples.size());
    return convertMono(samples, sourceRate, targetRate, static_cast<std::uint32_t>(samples.size()));
}

std::vector<float> AudioConverter::linearResample(const platform::PCMBuffer& buffer, const platform::AudioFormat& format) const {
    if (!buffer.floatChannelData(0)) throw AudioConverterError::failedToCreateBuffer();
    const std::uint32_t n = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount();
    std::vector<float> mono(n);
    buffer.mixToMonoFloat(mono.data());

    const double inRate = buffer.format().sampleRate();
    const double outRate = format.sampleRate();
    if (inRate == outRate) return mono;

    const double step = inRate / outRate;
    const double outputCount = std::trunc(static_cast<double>(n) / step);
    if (!(outputCount <= maxFrames)) throw AudioConverterError::inputTooLarge(n);
    std::vector<float> out(static_cast<std::size_t>(outputCount));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double position = step * static_cast<double>(i);
        const auto k = static_cast<std::uint64_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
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
    if (buffer.frameLength() == 0) return {};
    std::vector<float> mono(buffer.frameLength());
    buffer.mixToMonoFloat(mono.data());
    return mono;
}

}  // namespace sonwright
