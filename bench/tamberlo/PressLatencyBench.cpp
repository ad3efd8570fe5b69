// How soon a press of the dictation key opens the microphone, on the program's whole road: a
// private X server with the pill on it, the key listener, the clipboard and paste, a pasting
// editor window, the history on disk, the log, the sounds, and the microphone of a private
// PulseAudio server. The recogniser is a stand-in that keeps every thread of the runtime's pool
// busy for a while per text, as the real one does.
//
// Each round dictates once from idle (the baseline: a press while nothing else is going on),
// then dictates again with the second press coming 50 to 400 ms after the first release, while
// the first text is being transcribed, stored and pasted. The latency is the time from the
// key press sent to the X server to the moment the sound server's record stream runs; for the
// second presses also split at the moment the press reached the controller ("to program": the
// X server, the key listener and the main thread; "to stream": the sound server). Reported per
// background load: the median, 90th percentile and worst, the presses later than 0.15 s, and
// the ratio of the medians (second press against idle, measured in the same run).
//
//     tamberlo_press_bench [--rounds 20] [--loads 0@0,10@19,2@0]

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "BackgroundLoad.hpp"
#include "BenchArguments.hpp"
#include "coreml/mil/ThreadPool.hpp"
#include "platform/Clock.hpp"
#include "support/PastingWindow.hpp"
#include "support/PulseServer.hpp"
#include "support/QtEventLoop.hpp"
#include "support/ScriptedFocusProbe.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/XvfbServer.hpp"
#include "tamberlo/core/Dictation.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/History.hpp"
#include "tamberlo/core/Log.hpp"
#include "tamberlo/core/PulseAudioInput.hpp"
#include "tamberlo/core/Sound.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/ui/HUDWindow.hpp"
#include "tamberlo/x11/Inserter.hpp"
#include "tamberlo/x11/KeyListener.hpp"
#include "tamberlo/x11/X11Session.hpp"

// Xlib last: its macros clash with Qt's headers.
#include "support/XTestKeyboard.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tamberlo::Dictation;

// The sound system, noting when each recording was asked for (the press has reached the
// controller) and when its stream has started.
class TimedInput final : public tamberlo::AudioInput {
public:
    explicit TimedInput(std::string server) : input_(std::move(server)) {}

    std::unique_ptr<tamberlo::AudioInputStream> openDefaultInput() override {
        {
            std::lock_guard lock(mutex_);
            lastAsked_ = Clock::now();
        }
        auto stream = input_.openDefaultInput();
        if (!stream) return nullptr;
        return std::make_unique<Stream>(std::move(stream), *this);
    }

    int opened() const { return opened_.load(); }
    Clock::time_point lastOpened() const {
        std::lock_guard lock(mutex_);
        return lastOpened_;
    }
    Clock::time_point lastAsked() const {
        std::lock_guard lock(mutex_);
        return lastAsked_;
    }

private:
    class Stream final : public tamberlo::AudioInputStream {
    public:
        Stream(std::unique_ptr<tamberlo::AudioInputStream> inner, TimedInput& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        tamberlo::InputFormat format() const override { return inner_->format(); }
        void start(std::size_t frames, BufferHandler handler) override {
            inner_->start(frames, std::move(handler));
            {
                std::lock_guard lock(owner_.mutex_);
                owner_.lastOpened_ = Clock::now();
            }
            ++owner_.opened_;
        }
        void stop() override { inner_->stop(); }

    private:
        std::unique_ptr<tamberlo::AudioInputStream> inner_;
        TimedInput& owner_;
    };

    tamberlo::PulseAudioInput input_;
    mutable std::mutex mutex_;
    Clock::time_point lastAsked_{};
    Clock::time_point lastOpened_{};
    std::atomic<int> opened_{0};
};

// Stands in for the recogniser: on a worker thread prepared as the speech engine's is, every
// thread of the runtime's pool computes for 0.15 s plus 0.1 s per second of audio, then the
// text is handed back.
class BusyRecogniser {
public:
    BusyRecogniser() : worker_([this](std::stop_token stop) { run(stop); }) {}
    ~BusyRecogniser() {
        worker_.request_stop();
        changed_.notify_all();
    }

    void transcribe(std::vector<float> samples, Dictation::TranscriptionDone done) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({samples.size(), std::move(done)});
        }
        changed_.notify_one();
    }

private:
    struct Job {
        std::size_t samples;
        Dictation::TranscriptionDone done;
    };

    void run(std::stop_token stop) {
        tamberlo::SpeechEngine::prepareWorkerThread();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(0.15 + 0.1 * job.samples / 16000.0));
            auto& pool = coreml::ThreadPool::shared();
            const int parts = pool.workerCount() + 1;
            pool.parallelFor(parts, 1, [&](std::int64_t, std::int64_t) {
                volatile double x = 1;
                while (Clock::now() < end)
                    for (int i = 0; i < 1000; ++i) x = x * 1.0000001 + 1e-9;
            });
            tamberlo::QtMainLoop::shared()->post([done = std::move(job.done)] { done("ett två tre", nullptr); });
        }
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Job> queue_;
    std::jthread worker_;
};

struct Figures {
    std::vector<double> idle, second;
    // The second presses' time until the press reached the controller, and from there until the
    // sound server had started the stream.
    std::vector<double> toController, toStream;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void report(const std::string& condition, const Figures& figures) {
    auto line = [](const char* what, const std::vector<double>& values) {
        const auto late = std::count_if(values.begin(), values.end(), [](double v) { return v > 0.15; });
        std::printf("  %-13s median %6.1f ms  p90 %6.1f ms  worst %6.1f ms  later than 0.15 s: %zd of %zu\n", what,
                    1000 * percentile(values, 0.5), 1000 * percentile(values, 0.9),
                    values.empty() ? 0.0 : 1000 * *std::max_element(values.begin(), values.end()), late, values.size());
    };
    std::printf("%s\n", condition.c_str());
    line("idle press", figures.idle);
    line("second press", figures.second);
    line(" to program", figures.toController);
    line(" to stream", figures.toStream);
    const double idle = percentile(figures.idle, 0.5);
    if (idle > 0) std::printf("  second press against idle: %.2fx\n", percentile(figures.second, 0.5) / idle);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
    int rounds = 20;
    std::string loads = "0@0,10@19,2@0";
    benchsupport::Arguments arguments("tamberlo_press_bench",
                                      "How soon a press opens the microphone while the last text is written.");
    arguments.option("--rounds", "N", "rounds per background load", rounds);
    arguments.option("--loads", "P@N,…", "busy processes P at niceness N, one condition each", loads);
    if (const auto status = arguments.parse(argc, argv)) return *status;

    testsupport::XvfbServer xvfb;
    const std::string display = xvfb.displayName();
    testsupport::TemporaryDirectory home;
    testsupport::PulseServer pulse({testsupport::PulseServer::nullSource("mic", 48000, 2)});
    if (!pulse.problem().empty()) throw std::runtime_error(pulse.problem());
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("PULSE_SERVER", pulse.address().c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    QApplication application(argc, argv);

    testsupport::PastingWindow editor(display);
    tamberlo::KeyListener keys(display);
    if (!keys.start()) throw std::runtime_error("the key listener did not start");
    auto probe = std::make_shared<testsupport::ScriptedFocusProbe>();
    probe->focus = testsupport::ScriptedFocusProbe::found("text");
    tamberlo::Inserter inserter({.displayName = display, .probe = probe,
                                 .announceKeys = [&](const auto& sent) { keys.expectOwnKeys(sent); }});
    auto clock = std::make_shared<platform::SystemClock>();
    tamberlo::History history(home / "Senaste", clock);
    auto input = std::make_shared<TimedInput>(pulse.address());
    BusyRecogniser recogniser;
    auto loop = tamberlo::QtMainLoop::shared();
    Dictation dictation({
        .loop = loop,
        .clock = clock,
        .hud = std::make_shared<tamberlo::HUDPanel>(loop, clock, tamberlo::HUDWindow::factory(clock)),
        .audioInput = input,
        .isSetUp = [] { return true; },
        .load = {},
        .transcribe = [&](std::vector<float> samples,
                          Dictation::TranscriptionDone done) { recogniser.transcribe(std::move(samples), std::move(done)); },
        .applyWordList = [](std::string_view text) { return std::string(text); },
        .history = [&]() -> tamberlo::History& { return history; },
        .inspect = [&](Dictation::InspectDone done) { inserter.inspect(std::move(done)); },
        .paste = [&](const std::string& text, std::optional<std::uint64_t> window, Dictation::PasteSent sent,
                     Dictation::PasteDone done) { inserter.paste(text, window, std::move(sent), std::move(done)); },
        .copy = [&](const std::string& text) { return inserter.copy(text); },
        .copyForTerminal = [&](const std::string& text) { return inserter.copyForTerminal(text); },
        .mayPaste = [&] { return tamberlo::X11Session::isReady(display); },
        .frontmostApplication = [&] { return tamberlo::X11Session::activeApplicationName(display); },
        .focusedWindow = [&]() -> std::optional<std::uint64_t> {
            if (keys.deliveringKey()) return keys.focusAtKey();
            if (auto window = tamberlo::X11Session::focusedWindow(display)) return window->topLevel;
            return std::nullopt;
        },
        .log = [](std::string_view message) { tamberlo::Log::write(message); },
        .play = [](std::string_view name, float volume) { tamberlo::Sound::play(name, volume); },
    });
    dictation.listen(keys);
    testsupport::XTestKeyboard keyboard(display);

    auto wait = [](std::chrono::milliseconds time) { testsupport::spinUntil([] { return false; }, time); };
    // Presses the key and returns how long the microphone took to open.
    auto press = [&]() -> double {
        const int before = input->opened();
        const auto pressed = Clock::now();
        keyboard.press("RCTL");
        if (!testsupport::spinUntil([&] { return input->opened() > before; }, 10s))
            throw std::runtime_error("the microphone did not open");
        return std::chrono::duration<double>(input->lastOpened() - pressed).count();
    };
    std::size_t pasted = 0;
    auto awaitPasted = [&](std::size_t more) {
        pasted += more;
        if (!editor.awaitHandled(pasted, 30s)) throw std::runtime_error("a text was not pasted");
        testsupport::spinUntil([&] { return dictation.state() == Dictation::State::idle; }, 30s);
    };
    const std::chrono::milliseconds gaps[] = {50ms, 100ms, 200ms, 300ms, 400ms};

    std::vector<std::pair<int, int>> conditions;
    for (std::size_t start = 0; start < loads.size();) {
        const std::size_t comma = std::min(loads.find(',', start), loads.size());
        const std::string item = loads.substr(start, comma - start);
        const std::size_t at = item.find('@');
        if (at == std::string::npos) throw benchsupport::BadArgument("--loads: '" + item + "' is not P@N");
        conditions.emplace_back(benchsupport::parseNumber<int>(item.substr(0, at)),
                                benchsupport::parseNumber<int>(item.substr(at + 1)));
        start = comma + 1;
    }
    for (const auto& [processes, niceness] : conditions) {
        benchsupport::BackgroundLoad load(processes, niceness);
        wait(300ms);
        Figures figures;
        for (int round = 0; round < rounds; ++round) {
            figures.idle.push_back(press());
            wait(600ms);
            keyboard.release("RCTL");
            awaitPasted(1);
            wait(500ms);

            press();
            wait(600ms);
            keyboard.release("RCTL");
            wait(gaps[static_cast<std::size_t>(round) % std::size(gaps)]);
            const auto pressed = Clock::now();
            figures.second.push_back(press());
            figures.toController.push_back(std::chrono::duration<double>(input->lastAsked() - pressed).count());
            figures.toStream.push_back(std::chrono::duration<double>(input->lastOpened() - input->lastAsked()).count());
            wait(600ms);
            keyboard.release("RCTL");
            awaitPasted(2);
            wait(500ms);
        }
        report(load.describe(), figures);
    }
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "tamberlo_press_bench: %s\n", error.what());
    return 1;
}
