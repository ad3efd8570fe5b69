/*
 * Sounds are computed as sample vectors and streamed to the sound server. samples() picks the
 * parameters for tone(), playAndWait() scales the wave and runs it through a Playback, and play()
 * does the same on a detached thread. No state is shared between calls, so sounds can overlap. A
 * Playback must go through its steps in order: context ready, stream ready, write, drain.
 */
#include "tamberlo/core/Sound.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

namespace tamberlo {
namespace {

// A decaying sum of partials: frequency (Hz), relative level.
struct Partial {
    double frequency;
    double level;
};

// Returns seconds × 44,100 samples, about 5,292 for 0.12 s. Dividing by the sum of the levels
// keeps the peak within 0.8 however many partials there are.
std::vector<float> tone(double seconds, double decayPerSecond, double glidePerSecond,
                        std::initializer_list<Partial> partials) {
    const auto count = static_cast<std::size_t>(seconds * Sound::sampleRate);
    std::vector<float> out(count);
    double total = 0;
    for (const auto& p : partials) total += p.level;
    const double attack = 0.002 * Sound::sampleRate;  // a 2 ms fade-in keeps the start from clicking
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / Sound::sampleRate;
        // The glide bends the pitch downwards over the sound (phase is the integral of it).
        const double bend = glidePerSecond > 0 ? (1.0 - std::exp(-glidePerSecond * t)) / glidePerSecond : t;
        double value = 0;
        // With a glide, the momentary frequency is the partial's times exp(-glide × t): at a glide
        // of 25, 520 Hz has fallen to about 70 Hz after 0.08 s. Without one, bend is plain time,
        // which also avoids dividing by zero.
        for (const auto& p : partials) value += p.level * std::sin(2.0 * std::numbers::pi * p.frequency * bend);
        const double envelope = std::exp(-decayPerSecond * t) * std::min(1.0, static_cast<double>(i) / attack);
        // Decay alone may not reach silence: at 7 per second, about 4% is left after 0.45 s. This
        // fade over the last 88 samples or so keeps the end from clicking.
        const double release = std::min(1.0, static_cast<double>(count - i) / attack);
        out[i] = static_cast<float>(0.8 * value / total * envelope * release);
    }
    return out;
}

// One playback on a private connection; the main loop runs on the calling thread.
class Playback {
public:
    Playback() : loop_(pa_mainloop_new()) {}
    // Released in order of dependence: the stream uses the context, and the context uses the loop.
    // This also cleans up after any early return from run().
    ~Playback() {
        if (stream_) pa_stream_unref(stream_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Call once per object, since the context and stream made here are released only by the
    // destructor.
    bool run(const std::vector<float>& samples, const std::optional<std::string>& server) {
        if (!loop_) return false;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tamberlo");
        if (!context_) return false;
        // Never start a server of our own: no server means silence.
        if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        // Connecting only begins here; the state changes while waitUntil() turns the loop.
        if (!waitUntil([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                       [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); })) {
            return false;
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(Sound::sampleRate), 1};
        stream_ = pa_stream_new(context_, "Signal", &spec, nullptr);
        if (!stream_ || pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
            return false;
        }
        if (!waitUntil([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                       [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); })) {
            return false;
        }
        // The length is in bytes. With no free callback given, libpulse copies the data, so the
        // caller's vector is not tied to the stream.
        if (pa_stream_write(stream_, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return false;
        }
        // The callback runs inside pa_mainloop_iterate on this same thread, so a plain bool is
        // enough.
        bool drained = false;
        pa_operation* drain = pa_stream_drain(
            stream_, [](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = true; }, &drained);
        if (!drain) return false;
        const bool ok = waitUntil([&] { return drained; },
                                  [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
        pa_operation_unref(drain);
        return ok;
    }

private:
    // Each pass blocks until the loop has handled something, then tests again. Success is tested
    // before failure, so a condition already met returns without touching the loop.
    template <class Done, class Failed>
    bool waitUntil(Done done, Failed failed) {
        while (!done()) {
            if (failed()) return false;
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
        }
        return true;
    }

    pa_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace

std::optional<std::vector<float>> Sound::samples(std::string_view name) {
    if (name == "Tink") return tone(0.12, 45.0, 0.0, {{2637.0, 1.0}, {5274.0, 0.25}, {7911.0, 0.08}});
    if (name == "Pop") return tone(0.08, 60.0, 25.0, {{520.0, 1.0}, {1040.0, 0.3}});
    if (name == "Basso") return tone(0.45, 7.0, 0.0, {{110.0, 1.0}, {220.0, 0.6}, {330.0, 0.35}, {440.0, 0.15}});
    return std::nullopt;
}

bool Sound::playAndWait(std::string_view name, float volume, const std::optional<std::string>& server) {
    auto wave = samples(name);
    if (!wave) return false;
    // A volume of 1.5 plays as 1; a negative one plays silence and still counts as played.
    const float gain = std::clamp(volume, 0.0f, 1.0f);
    for (auto& sample : *wave) sample *= gain;
    Playback playback;
    return playback.run(*wave, server);
}

void Sound::play(std::string_view name, float volume) {
    // An unknown name is dropped before a thread is made. The thread gets its own copy of the
    // name, because the caller's view may be gone by the time it runs.
    if (!samples(name)) return;
    // Each sound plays on its own short-lived thread and connection; a sound lasts well under
    // a second, so they cannot pile up.
    std::thread([name = std::string(name), volume] { playAndWait(name, volume, std::nullopt); }).detach();
}

}  // namespace tamberlo
