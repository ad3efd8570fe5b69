#pragma once
// The audio frames of one PocketTTS synthesis or session, as their consumer reads them.
//
//     auto frames = PocketTtsSynthesizer::synthesizeStreaming(text, voice, 0.7F, std::nullopt, 512, language);
//     while (auto frame = frames.next()) play(frame->samples);   // rethrows a generation error
//
// Frames arrive in order and buffer without bound, so the producer never waits. The stream
// ends normally (next() gives nullopt) or with the producer's error (rethrown once the frames
// before it were read). Closing or dropping the stream tells the producer to stop; it ends at
// its next check and no error reaches anyone. Move-only; one consumer thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/Channel.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"

namespace sonwright {

class PocketTtsFrameStream {
public:
    using Frame = PocketTtsSynthesizer::AudioFrame;
    using Channel = platform::Channel<Frame>;

    // Reads `channel`; `onClose` runs once when the consumer closes or drops the stream (also
    // after the producer ended it) and must not wait for anything the consumer holds.
    PocketTtsFrameStream(std::shared_ptr<Channel> channel, std::function<void()> onClose);
    PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept;
    PocketTtsFrameStream& operator=(PocketTtsFrameStream&& other) noexcept;
    PocketTtsFrameStream(const PocketTtsFrameStream&) = delete;
    PocketTtsFrameStream& operator=(const PocketTtsFrameStream&) = delete;
    ~PocketTtsFrameStream();

    // Waits for the next frame: nullopt at the end, the producer's error rethrown.
    std::optional<Frame> next();
    // As next(), but also nullopt as soon as `stop` is requested (the stream stays open).
    std::optional<Frame> next(std::stop_token stop);

    // Stops reading: the producer is told to stop. Later calls do nothing.
    void close();

    Channel::Iterator begin() { return channel_->begin(); }
    std::default_sentinel_t end() { return {}; }

private:
    std::shared_ptr<Channel> channel_;
    std::function<void()> onClose_;
};

}  // namespace sonwright
