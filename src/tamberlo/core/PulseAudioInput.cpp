#include "tamberlo/core/PulseAudioInput.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>

#include "platform/ScopeExit.hpp"

namespace tamberlo {
namespace {

// Takes the threaded main loop's lock; the returned guard releases it when its scope ends.
[[nodiscard]] auto lockLoop(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_lock(loop);
    return platform::ScopeExit([loop] { pa_threaded_mainloop_unlock(loop); });
}

class PulseStream final : public AudioInputStream {
public:
    PulseStream() = default;
    ~PulseStream() override { close(); }

    // Connects and learns the default source; false when either is impossible.
    bool open(const std::optional<std::string>& server, const std::string& applicationName);

    InputFormat format() const override { return {static_cast<double>(spec_.rate), spec_.channels}; }
    void start(std::size_t framesPerBuffer, BufferHandler handler) override;
    void stop() override;

private:
    static void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    bool waitFor(pa_operation* operation);
    bool connectContext(const std::optional<std::string>& server);
    bool findDefaultSource();
    [[noreturn]] void fail(const char* what);
    void close();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool loopRunning_ = false;
    std::string sourceName_;
    pa_sample_spec spec_{PA_SAMPLE_FLOAT32NE, 0, 0};
    pa_channel_map channelMap_{};
    BufferHandler handler_;
};

bool PulseStream::open(const std::optional<std::string>& server, const std::string& applicationName) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), applicationName.c_str());
    if (!context_) return false;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    loopRunning_ = true;
    const auto lock = lockLoop(loop_);
    return connectContext(server) && findDefaultSource();
}

bool PulseStream::connectContext(const std::optional<std::string>& server) {
    // Never start a server of our own: no server means no microphone.
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return false;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(state)) return false;
        pa_threaded_mainloop_wait(loop_);
    }
}

bool PulseStream::waitFor(pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

bool PulseStream::findDefaultSource() {
    auto onServerInfo = [](pa_context*, const pa_server_info* info, void* self) {
        auto* stream = static_cast<PulseStream*>(self);
        if (info && info->default_source_name) stream->sourceName_ = info->default_source_name;
        signalLoop(stream->loop_);
    };
    if (!waitFor(pa_context_get_server_info(context_, onServerInfo, this)) || sourceName_.empty()) return false;

    auto onSourceInfo = [](pa_context*, const pa_source_info* info, int, void* self) {
        auto* stream = static_cast<PulseStream*>(self);
        // A sink's monitor plays back what the computer outputs: it is no microphone.
        if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
            stream->spec_.rate = info->sample_spec.rate;
            stream->spec_.channels = info->sample_spec.channels;
            stream->channelMap_ = info->channel_map;
        }
        signalLoop(stream->loop_);
    };
    if (!waitFor(pa_context_get_source_info_by_name(context_, sourceName_.c_str(), onSourceInfo, this))) return false;
    return spec_.rate > 0 && spec_.channels > 0 && pa_sample_spec_valid(&spec_);
}

void PulseStream::fail(const char* what) {
    const char* reason = pa_strerror(pa_context_errno(context_));
    throw AudioInputError(std::string("PulseAudio: ") + what + ": " + (reason ? reason : "unknown error"));
}

void PulseStream::start(std::size_t framesPerBuffer, BufferHandler handler) {
    const auto lock = lockLoop(loop_);
    stream_ = pa_stream_new(context_, "Diktering", &spec_, &channelMap_);
    if (!stream_) fail("could not create the recording stream");
    handler_ = std::move(handler);
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
    pa_stream_set_read_callback(stream_, onRead, this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t)-1: the server's choice
    attributes.fragsize = static_cast<uint32_t>(framesPerBuffer * pa_frame_size(&spec_));
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attributes, flags) < 0) {
        fail("could not connect to the input");
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) return;
        if (!PA_STREAM_IS_GOOD(state)) fail("the input did not start");
        pa_threaded_mainloop_wait(loop_);
    }
}

void PulseStream::onRead(pa_stream* stream, std::size_t, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    const std::size_t frameSize = pa_frame_size(&owner->spec_);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Take everything readable now, one fragment at a time.
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (no data) is a gap in the input, not sound: skip it.
        if (data && owner->handler_) owner->handler_(static_cast<const float*>(data), bytes / frameSize);
        pa_stream_drop(stream);
    }
}

void PulseStream::stop() {
    if (!loop_ || !stream_) return;
    {
        const auto lock = lockLoop(loop_);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    // Unlocked and not on the event thread: reading had stopped while the lock was held.
    handler_ = nullptr;
}

void PulseStream::close() {
    stop();
    if (loop_ && loopRunning_) {
        {
            const auto lock = lockLoop(loop_);
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
        }
        pa_threaded_mainloop_stop(loop_);  // joins the event thread
        loopRunning_ = false;
    }
    if (context_) pa_context_unref(context_);
    context_ = nullptr;
    if (loop_) pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

}  // namespace

PulseAudioInput::PulseAudioInput(std::optional<std::string> server, std::string applicationName)
    : server_(std::move(server)), applicationName_(std::move(applicationName)) {}

std::unique_ptr<AudioInputStream> PulseAudioInput::openDefaultInput() {
    auto stream = std::make_unique<PulseStream>();
    if (!stream->open(server_, applicationName_)) return nullptr;
    return stream;
}

}  // namespace tamberlo
