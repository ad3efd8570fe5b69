#include "tamberlo/core/PulseAudioInput.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>

#include "platform/ScopeExit.hpp"

namespace tamberlo {
namespace {

// Takes the threaded main loop's lock; the returned guard releases it when its scope ends.
[[nodiscard]] auto lockLoop(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_lock(loop);
    return platform::ScopeExit([loop] { pa_threaded_mainloop_unlock(loop); });
}

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

}  // namespace

// The kept connection: its event thread answers the server's announcements and runs the
// streams' deliveries; everything else waits on it under its lock.
class PulseAudioInput::Connection {
public:
    // The source that is the default, as last announced.
    struct Source {
        std::string name;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 0, 0};
        pa_channel_map channelMap{};
    };

    Connection() = default;
    ~Connection() {
        if (loop_ && running_) {
            {
                const auto lock = lockLoop(loop_);
                if (context_) {
                    pa_context_set_state_callback(context_, nullptr, nullptr);
                    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                    pa_context_disconnect(context_);
                }
            }
            pa_threaded_mainloop_stop(loop_);  // joins the event thread
        }
        if (context_) pa_context_unref(context_);
        if (loop_) pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts connecting; false when not even that could start.
    bool connect(const std::optional<std::string>& server, const std::string& applicationName) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), applicationName.c_str());
        if (!context_) return false;
        pa_context_set_state_callback(context_, &Connection::stateChanged, this);
        // Never start a server of our own: no server means no microphone.
        if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        running_ = true;
        return true;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // The server went away (or could not be reached): a new connection is needed.
    bool failed() {
        const auto lock = lockLoop(loop_);
        return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    }

    // The default source, once known (waiting for the first announcement); nullopt when there is
    // none, it is an output's monitor, or the server cannot be reached. Call with the lock.
    std::optional<Source> defaultSource() {
        while (!known_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_threaded_mainloop_wait(loop_);
        if (!known_ || source_.name.empty() || monitor_) return std::nullopt;
        return source_;
    }

private:
    static void stateChanged(pa_context* context, void* self) {
        auto* connection = static_cast<Connection*>(self);
        if (pa_context_get_state(context) == PA_CONTEXT_READY) {
            // Changes of the default (the server) and of the sources (one added, removed, or its
            // format changed) are announced; each brings a fresh look.
            pa_context_set_subscribe_callback(context, &Connection::announced, self);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);
            if (pa_operation* subscribing = pa_context_subscribe(context, mask, nullptr, nullptr))
                pa_operation_unref(subscribing);
            connection->lookUp();
        }
        signalLoop(connection->loop_);
    }

    static void announced(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE)
            static_cast<Connection*>(self)->lookUp();
    }

    // Asks which source is the default, then its format; the answers come on the event thread.
    void lookUp() {
        const auto onServerInfo = [](pa_context* context, const pa_server_info* info, void* self) {
            auto* connection = static_cast<Connection*>(self);
            const std::string name = info && info->default_source_name ? info->default_source_name : "";
            if (name.empty()) return connection->learn({}, false);
            if (pa_operation* asking =
                    pa_context_get_source_info_by_name(context, name.c_str(), &Connection::sourceInfo, self))
                pa_operation_unref(asking);
            else
                connection->learn({}, false);
        };
        if (pa_operation* asking = pa_context_get_server_info(context_, onServerInfo, this)) pa_operation_unref(asking);
    }

    static void sourceInfo(pa_context*, const pa_source_info* info, int end, void* self) {
        auto* connection = static_cast<Connection*>(self);
        if (end > 0) return;
        if (end < 0 || !info) return connection->learn({}, false);  // the source went away meanwhile
        Source source{info->name ? info->name : "", {PA_SAMPLE_FLOAT32NE, info->sample_spec.rate, info->sample_spec.channels},
                      info->channel_map};
        if (!pa_sample_spec_valid(&source.spec)) source.name.clear();
        // A sink's monitor plays back what the computer outputs: it is no microphone.
        connection->learn(std::move(source), info->monitor_of_sink != PA_INVALID_INDEX);
    }

    void learn(Source source, bool monitor) {
        source_ = std::move(source);
        monitor_ = monitor;
        known_ = true;
        signalLoop(loop_);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
    // Guarded by the loop's lock.
    bool known_ = false;
    bool monitor_ = false;
    Source source_;
};

namespace {

class PulseStream final : public AudioInputStream {
public:
    PulseStream(std::shared_ptr<PulseAudioInput::Connection> connection, PulseAudioInput::Connection::Source source)
        : connection_(std::move(connection)), source_(std::move(source)) {}
    ~PulseStream() override { stop(); }

    InputFormat format() const override {
        return {static_cast<double>(source_.spec.rate), source_.spec.channels};
    }

    void start(std::size_t framesPerBuffer, BufferHandler handler) override {
        pa_threaded_mainloop* loop = connection_->loop();
        const auto lock = lockLoop(loop);
        stream_ = pa_stream_new(connection_->context(), "Diktering", &source_.spec, &source_.channelMap);
        if (!stream_) fail("could not create the recording stream");
        handler_ = std::move(handler);
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* waiting) { signalLoop(static_cast<pa_threaded_mainloop*>(waiting)); }, loop);
        pa_stream_set_read_callback(stream_, onRead, this);

        pa_buffer_attr attributes;
        std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t)-1: the server's choice
        attributes.fragsize = static_cast<uint32_t>(framesPerBuffer * pa_frame_size(&source_.spec));
        if (pa_stream_connect_record(stream_, source_.name.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            fail("could not connect to the input");
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return;
            if (!PA_STREAM_IS_GOOD(state)) fail("the input did not start");
            pa_threaded_mainloop_wait(loop);
        }
    }

    // Leaves the stream to the server to close: nothing is waited for.
    void stop() override {
        if (!stream_) return;
        {
            const auto lock = lockLoop(connection_->loop());
            drop();
        }
        // Unlocked and not on the event thread: reading had stopped while the lock was held.
        handler_ = nullptr;
    }

private:
    static void onRead(pa_stream* stream, std::size_t, void* self) {
        auto* owner = static_cast<PulseStream*>(self);
        const std::size_t frameSize = pa_frame_size(&owner->source_.spec);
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

    // Disconnects and lets go of the stream, its callbacks first. With the lock held.
    void drop() {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Called with the lock held; the guard of the caller releases it.
    [[noreturn]] void fail(const char* what) {
        const char* reason = pa_strerror(pa_context_errno(connection_->context()));
        if (stream_) drop();
        throw AudioInputError(std::string("PulseAudio: ") + what + ": " + (reason ? reason : "unknown error"));
    }

    std::shared_ptr<PulseAudioInput::Connection> connection_;
    PulseAudioInput::Connection::Source source_;
    pa_stream* stream_ = nullptr;
    BufferHandler handler_;
};

}  // namespace

PulseAudioInput::PulseAudioInput(std::optional<std::string> server, std::string applicationName)
    : server_(std::move(server)), applicationName_(std::move(applicationName)) {
    auto connection = std::make_shared<Connection>();
    if (connection->connect(server_, applicationName_)) connection_ = std::move(connection);
}

PulseAudioInput::~PulseAudioInput() = default;

std::unique_ptr<AudioInputStream> PulseAudioInput::openDefaultInput() {
    // First use after the server went away (restarted, say): connect anew.
    if (connection_ && connection_->failed()) connection_.reset();
    if (!connection_) {
        auto connection = std::make_shared<Connection>();
        if (!connection->connect(server_, applicationName_)) return nullptr;
        connection_ = std::move(connection);
    }
    std::optional<Connection::Source> source;
    {
        const auto lock = lockLoop(connection_->loop());
        source = connection_->defaultSource();
    }
    if (!source) return nullptr;
    return std::make_unique<PulseStream>(connection_, std::move(*source));
}

}  // namespace tamberlo
