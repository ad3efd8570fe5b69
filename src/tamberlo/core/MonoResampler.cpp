/*
 * Turns interleaved float buffers into one mono stream at another rate, with libsoxr doing the
 * rate change. create() checks the input and sets up the converter, process() is called for
 * successive buffers, and flush() drains the rest at the end. The converter carries state between
 * calls, so buffers must arrive in stream order.
 */
#include "tamberlo/core/MonoResampler.hpp"

#include <soxr.h>

#include <cmath>

namespace tamberlo {

std::unique_ptr<MonoResampler> MonoResampler::create(double inputRate, unsigned inputChannels, double outputRate) {
    // Written as !(rate > 0) rather than rate <= 0 so that NaN is refused too.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || inputChannels == 0) return nullptr;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One channel, whatever the input has, because process() mixes down before it converts.
    soxr_t converter = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, nullptr);
    if (error || !converter) {
        soxr_delete(converter);
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here the object owns the
    // converter and its destructor frees it.
    return std::unique_ptr<MonoResampler>(new MonoResampler(converter, inputRate, inputChannels, outputRate));
}

MonoResampler::MonoResampler(soxr* converter, double inputRate, unsigned inputChannels, double outputRate)
    : converter_(converter), inputRate_(inputRate), inputChannels_(inputChannels), outputRate_(outputRate) {}

MonoResampler::~MonoResampler() { soxr_delete(converter_); }

// For example, 480 frames from 48000 to 24000 Hz give 240 + 32 = 272.
std::size_t MonoResampler::outputCapacity(double inputRate, double outputRate, std::size_t frameCount) {
    return static_cast<std::size_t>(outputRate / inputRate * static_cast<double>(frameCount)) + 32;
}

std::optional<std::vector<float>> MonoResampler::process(const float* interleaved, std::size_t frameCount) {
    // An empty input must not reach soxr_process: a null input there ends the stream.
    if (frameCount == 0) return std::vector<float>{};
    // A member rather than a local, so its memory is reused from one buffer to the next.
    mono_.resize(frameCount);
    if (inputChannels_ == 1) {
        std::copy(interleaved, interleaved + frameCount, mono_.begin());
    } else {
        // Dividing by the channel count keeps the mix within the range of its inputs: stereo
        // samples 0.5 and 0.3 give 0.4.
        const float scale = 1.0f / static_cast<float>(inputChannels_);
        for (std::size_t frame = 0; frame < frameCount; ++frame) {
            const float* first = interleaved + frame * inputChannels_;
            float sum = 0;
            for (unsigned channel = 0; channel < inputChannels_; ++channel) sum += first[channel];
            mono_[frame] = sum * scale;
        }
    }

    std::vector<float> output(outputCapacity(inputRate_, outputRate_, frameCount));
    std::size_t consumed = 0;
    std::size_t produced = 0;
    // The capacity has room for all of it; the loop only guards against a converter that
    // takes less input in one call than it was offered.
    while (consumed < frameCount) {
        // A full buffer would leave the converter no room to write, so it grows before the next
        // call.
        if (produced == output.size()) output.resize(output.size() * 2);
        std::size_t inputDone = 0;
        std::size_t outputDone = 0;
        soxr_error_t error = soxr_process(converter_, mono_.data() + consumed, frameCount - consumed, &inputDone,
                                          output.data() + produced, output.size() - produced, &outputDone);
        if (error) return std::nullopt;
        consumed += inputDone;
        produced += outputDone;
        // No input taken and no output given means another round would do the same; leaving here
        // prevents an endless loop.
        if (inputDone == 0 && outputDone == 0) break;
    }
    // Cuts off the unused headroom, so the caller gets only real samples; early in a stream that
    // may be none.
    output.resize(produced);
    return output;
}

// Collects the tail in blocks of up to 1024 samples until the converter returns none.
std::optional<std::vector<float>> MonoResampler::flush() {
    std::vector<float> output;
    std::vector<float> block(1024);
    for (;;) {
        std::size_t outputDone = 0;
        // A null input tells libsoxr that the stream has ended.
        if (soxr_process(converter_, nullptr, 0, nullptr, block.data(), block.size(), &outputDone)) return std::nullopt;
        if (outputDone == 0) break;
        output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(outputDone));
    }
    return output;
}

}  // namespace tamberlo
