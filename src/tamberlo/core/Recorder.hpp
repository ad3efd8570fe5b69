#pragma once
// Records the default audio input as mono 32-bit float samples at 16,000 Hz.
//
//     Recorder recorder(std::make_shared<PulseAudioInput>(), postToMainLoop);
//     recorder.onLevel = [&](float level) { pill.setLevel(level); };
//     recorder.start();                        // throws TamberloError::noMicrophone, AudioInputError
//     std::vector<float> samples = recorder.stop();
//
// Every start opens a new stream on the input that is the default at that moment and converts
// while recording, so stop() hands over ready samples. start, stop and the destructor belong to
// the owner's thread (the main thread). Buffers arrive on the sound system's audio thread, which
// appends under a lock and hands each buffer's level to the owner's thread through the poster
// given at construction.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/AudioFormat.hpp"
#include "tamberlo/core/AudioInput.hpp"

namespace tamberlo {

class MonoResampler;

class Recorder {
public:
    // The program's one audio format: 32-bit float, 16,000 frames per second, one channel, not
    // interleaved. Made on first use; any thread.
    static const platform::AudioFormat& format();
    // Buffer size asked of the sound system, in input frames.
    static constexpr std::size_t framesPerBuffer = 1024;

    using LevelHandler = std::function<void(float level)>;
    // Runs a function on the owner's thread, in the order the functions were posted.
    using Poster = std::function<void(std::function<void()>)>;

    // `post` carries levels to the owner's thread; when empty, onLevel runs on the audio thread.
    Recorder(std::shared_ptr<AudioInput> input, Poster post);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Receives every converted buffer's level (0 to 1), in capture order. Set it before start():
    // each recording uses the handler set when it started.
    LevelHandler onLevel;

    // Starts recording; does nothing when already recording. Throws TamberloError (noMicrophone)
    // when there is no usable input, AudioInputError when the sound system will not start; the
    // recorder then stays stopped.
    void start();

    // Stops recording (when running) and hands over every sample since the start, in capture
    // order; the recorder keeps none of them.
    std::vector<float> stop();

    bool isRunning() const { return isRunning_; }

    // The number of samples the current recording holds so far. Any thread.
    std::size_t sampleCount() const;

    // A buffer's loudness: root mean square × 12 in single precision, at most 1; 0 when empty.
    static float level(std::span<const float> chunk);

private:
    struct Capture {
        mutable std::mutex lock;
        std::vector<float> samples;
    };

    std::shared_ptr<AudioInput> input_;
    Poster post_;
    std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
    std::unique_ptr<AudioInputStream> engine_;
    std::shared_ptr<MonoResampler> converter_;
    bool isRunning_ = false;
};

}  // namespace tamberlo
