/*
 * Converts the rate of one mono float stream through a soxr handle that lives as long as its
 * Resampler. process() cuts its input into blocks and finish() sends a null input, which tells
 * soxr that the stream has ended; both go through run(), which appends to the caller's vector. The
 * handle carries filter history from call to call, so blocks must arrive in stream order and
 * finish() must come last.
 */
#include "platform/Resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace platform {

struct Resampler::State {
    soxr_t soxr = nullptr;
    ~State() {
        if (soxr) soxr_delete(soxr);
    }
};

Resampler::Resampler(double inputRate, double outputRate)
    : inputRate_(inputRate), outputRate_(outputRate), state_(std::make_unique<State>()) {
    // state_ already exists when this body runs, so a throw here or below destroys it, and ~State
    // frees a handle only if one was made.
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0)
        throw ResamplerError("invalid sample rates " + std::to_string(inputRate) + " → " + std::to_string(outputRate));
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // One thread: callers already parallelise across streams.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    state_->soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error || !state_->soxr) throw ResamplerError(std::string("resampler creation failed: ") + (error ? error : "unknown"));
}

// Defined here because unique_ptr needs the complete State type to delete it, and the header only
// declares that type.
Resampler::~Resampler() = default;

void Resampler::run(const float* input, std::size_t count, std::vector<float>& output) {
    const double ratio = outputRate_ / inputRate_;
    std::size_t consumed = 0;
    for (;;) {
        // Expected output for the unread input plus slack: from 48000 to 16000, a full block of
        // 16384 gives 5462 + 1024 = 6486. While draining, count is 0 and each pass offers 1024.
        const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(count - consumed) * ratio)) + 1024;
        const std::size_t start = output.size();
        output.resize(start + room);
        std::size_t inputDone = 0;
        std::size_t outputDone = 0;
        const soxr_error_t error = soxr_process(state_->soxr, input ? input + consumed : nullptr, count - consumed,
                                                &inputDone, output.data() + start, room, &outputDone);
        // Cut back before the error check, so that a throw leaves no filler samples in output.
        output.resize(start + outputDone);
        if (error) throw ResamplerError(std::string("resampling failed: ") + error);
        consumed += inputDone;
        if (input) {
            if (consumed >= count) return;
        } else if (outputDone == 0) {
            return;  // the tail is drained
        }
    }
}

void Resampler::process(std::span<const float> input, std::vector<float>& output) {
    // soxr copies its input into an internal queue: feeding it in blocks keeps that small.
    constexpr std::size_t block = 16384;
    for (std::size_t at = 0; at < input.size(); at += block)
        run(input.data() + at, std::min(block, input.size() - at), output);
}

void Resampler::finish(std::vector<float>& output) { run(nullptr, 0, output); }

std::vector<float> Resampler::resample(std::span<const float> input, double inputRate, double outputRate) {
    Resampler resampler(inputRate, outputRate);
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(input.size()) * outputRate / inputRate)) + 16);
    resampler.process(input, output);
    resampler.finish(output);
    return output;
}

}  // namespace platform
