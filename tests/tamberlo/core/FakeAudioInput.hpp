#pragma once
// A sound system the test drives by hand: it says which input is the default, can refuse to
// start, and delivers the buffers the test gives it to the running stream's handler.

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tamberlo/core/AudioInput.hpp"

namespace testsupport {

class FakeAudioInput final : public tamberlo::AudioInput {
public:
    struct State {
        std::optional<tamberlo::InputFormat> defaultInput = tamberlo::InputFormat{48000, 2};
        bool refusesToStart = false;
        int opened = 0;
        int stopped = 0;
        std::size_t requestedFrames = 0;
        tamberlo::AudioInputStream::BufferHandler handler;
    };

    std::unique_ptr<tamberlo::AudioInputStream> openDefaultInput() override {
        if (!state->defaultInput) return nullptr;
        ++state->opened;
        return std::make_unique<Stream>(state, *state->defaultInput);
    }

    // Hands interleaved frames to the running stream, as the audio thread would.
    void deliver(const std::vector<float>& interleaved) const {
        if (!state->handler) throw std::logic_error("no stream is running");
        const unsigned channels = state->defaultInput->channelCount;
        state->handler(interleaved.data(), interleaved.size() / channels);
    }

    bool isDelivering() const { return static_cast<bool>(state->handler); }

    std::shared_ptr<State> state = std::make_shared<State>();

private:
    class Stream final : public tamberlo::AudioInputStream {
    public:
        Stream(std::shared_ptr<State> state, tamberlo::InputFormat format) : state_(std::move(state)), format_(format) {}
        ~Stream() override { stop(); }
        tamberlo::InputFormat format() const override { return format_; }
        void start(std::size_t framesPerBuffer, BufferHandler handler) override {
            if (state_->refusesToStart) throw tamberlo::AudioInputError("the device is busy");
            state_->requestedFrames = framesPerBuffer;
            state_->handler = std::move(handler);
            started_ = true;
        }
        void stop() override {
            if (!started_) return;
            started_ = false;
            state_->handler = nullptr;
            ++state_->stopped;
        }

    private:
        std::shared_ptr<State> state_;
        tamberlo::InputFormat format_;
        bool started_ = false;
    };
};

}  // namespace testsupport
