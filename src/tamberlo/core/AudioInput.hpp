#pragma once
// The sound system as the recorder sees it: open the current default input, learn its native
// format, and have it deliver buffers of interleaved 32-bit float frames to a handler.
//
// A real implementation talks to PulseAudio (PulseAudioInput); tests substitute a fake.
// openDefaultInput, start and stop are called from one thread (the program's main thread);
// the handler runs on the implementation's audio thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "sonwright/shared/Error.hpp"

namespace tamberlo {

// A failure of the sound system itself, with its own description.
class AudioInputError : public sonwright::Error {
public:
    using sonwright::Error::Error;
};

// The native format of an input: interleaved 32-bit float frames at this rate and channel count.
struct InputFormat {
    double sampleRate = 0;
    unsigned channelCount = 0;
};

// One capture of one input, from start to stop; a new one is opened for every recording.
class AudioInputStream {
public:
    // Called with `frameCount` frames of `format().channelCount` interleaved samples each.
    using BufferHandler = std::function<void(const float* interleaved, std::size_t frameCount)>;

    virtual ~AudioInputStream() = default;

    virtual InputFormat format() const = 0;

    // Starts delivering buffers of about `framesPerBuffer` frames to `handler`, in capture order,
    // on the audio thread. Throws AudioInputError when capture cannot start; nothing is then
    // delivered.
    virtual void start(std::size_t framesPerBuffer, BufferHandler handler) = 0;

    // Stops delivery. When it returns, the handler is not running and will not run again.
    // Harmless when not started.
    virtual void stop() = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // A fresh stream on the input that is the default at this moment, or nullptr when there is
    // no input (or no sound system to ask).
    virtual std::unique_ptr<AudioInputStream> openDefaultInput() = 0;
};

}  // namespace tamberlo
