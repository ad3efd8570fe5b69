/*
 * A recording runs from start(), which opens a stream and gives it a callback that converts,
 * appends and measures each buffer, to stop(), which ends the stream, drains the converter and
 * takes the samples. The callback captures shared pointers and copies instead of the recorder
 * itself. The lock in capture_ covers the samples alone; engine_, converter_ and isRunning_ have
 * none, so one thread must own them.
 */
#include "tamberlo/core/Recorder.hpp"

#include <algorithm>
#include <cmath>

#include "tamberlo/core/MonoResampler.hpp"
#include "tamberlo/core/TamberloError.hpp"

namespace tamberlo {

const platform::AudioFormat& Recorder::format() {
    static const platform::AudioFormat format = *platform::AudioFormat::makeStandard(16000, 1);
    return format;
}

Recorder::Recorder(std::shared_ptr<AudioInput> input, Poster post)
    : input_(std::move(input)), post_(std::move(post)) {}

Recorder::~Recorder() {
    if (engine_) engine_->stop();
}

void Recorder::start() {
    if (isRunning_) return;
    {
        std::lock_guard guard(capture_->lock);
        capture_->samples.clear();
    }

    // A new stream per recording follows the input that is the default now.
    engine_.reset();
    engine_ = input_ ? input_->openDefaultInput() : nullptr;
    if (!engine_) throw TamberloError::noMicrophone();
    const InputFormat input = engine_->format();
    // A sample rate of zero yields no converter and so counts as no microphone.
    std::shared_ptr<MonoResampler> converter =
        input.sampleRate > 0 ? MonoResampler::create(input.sampleRate, input.channelCount, format().sampleRate()) : nullptr;
    if (!converter) {
        engine_.reset();
        throw TamberloError::noMicrophone();
    }

    // Runs on the audio thread; the one converter carries its state across the recording's buffers.
    auto tap = [capture = capture_, converter, handler = onLevel, post = post_](const float* frames,
                                                                                 std::size_t frameCount) {
        // Conversion runs before the lock is taken, so sampleCount() waits for an append at most.
        std::optional<std::vector<float>> chunk = converter->process(frames, frameCount);
        if (!chunk) return;  // a buffer that cannot be converted is skipped
        const float value = level(*chunk);
        {
            std::lock_guard guard(capture->lock);
            capture->samples.insert(capture->samples.end(), chunk->begin(), chunk->end());
        }
        if (!handler) return;
        if (post) {
            post([handler, value] { handler(value); });
        } else {
            handler(value);
        }
    };

    try {
        engine_->start(framesPerBuffer, std::move(tap));
    } catch (...) {
        engine_->stop();
        engine_.reset();
        throw;
    }
    // The tap holds its own reference to this same object, so flush() in stop() sees the filter
    // state the last buffer left.
    converter_ = std::move(converter);
    isRunning_ = true;
}

std::vector<float> Recorder::stop() {
    std::optional<std::vector<float>> tail;
    if (isRunning_) {
        // The stream must end before flush(), because no lock here guards the converter.
        engine_->stop();
        engine_.reset();
        isRunning_ = false;
        // The audio thread is done with the converter; what its filter still holds is the end
        // of the recording.
        tail = converter_->flush();
        converter_.reset();
    }
    std::vector<float> taken;
    std::lock_guard guard(capture_->lock);
    taken.swap(capture_->samples);
    // The tail goes into the returned vector alone, so sampleCount() never includes it.
    if (tail) taken.insert(taken.end(), tail->begin(), tail->end());
    return taken;
}

std::size_t Recorder::sampleCount() const {
    std::lock_guard guard(capture_->lock);
    return capture_->samples.size();
}

float Recorder::level(std::span<const float> chunk) {
    if (chunk.empty()) return 0;
    float sumOfSquares = 0;
    for (float sample : chunk) sumOfSquares += sample * sample;
    // A steady amplitude of 0.05 gives 0.6; from about 0.083 upwards the result stays at 1.
    const float value = std::sqrt(sumOfSquares / static_cast<float>(chunk.size())) * 12.0f;
    return std::min(value, 1.0f);
}

}  // namespace tamberlo
