#include "tamberlo/core/PulseAudioInput.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "platform/AudioFile.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "tamberlo/core/Recorder.hpp"
#include "tamberlo/core/TamberloError.hpp"

using tamberlo::PulseAudioInput;
using tamberlo::Recorder;
using tamberlo::TamberloError;
using testsupport::ThrowsKind;

namespace {

constexpr int inputRate = 48000;
constexpr int inputChannels = 2;

// A PulseAudio server of the test's own, in a temporary folder: no configuration, one socket,
// and the devices the test asks for.
class PrivatePulseServer {
public:
    enum class Devices { pipeSource, outputOnly, none };

    // pipeSource: the only (so default) source is a pipe the test writes audio into.
    // outputOnly: a silent output, whose monitor is then the only source.
    explicit PrivatePulseServer(Devices devices) {
        const std::string dir = folder_.path().string();
        std::vector<std::string> arguments = {
            "pulseaudio", "-n", "--daemonize=yes", "--use-pid-file=yes", "--exit-idle-time=-1",
            "--system=no", "--log-target=stderr", "--log-level=error",
            "-L", "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
        };
        if (devices == Devices::pipeSource) {
            arguments.push_back("-L");
            arguments.push_back("module-pipe-source source_name=testmic file=" + dir + "/mic format=float32le rate=" +
                                std::to_string(inputRate) + " channels=" + std::to_string(inputChannels));
        } else if (devices == Devices::outputOnly) {
            arguments.push_back("-L");
            arguments.push_back("module-null-sink sink_name=speakers");
        }
        std::vector<std::string> environment = {
            "HOME=" + dir, "PULSE_RUNTIME_PATH=" + dir + "/runtime", "PULSE_STATE_PATH=" + dir + "/state",
            "XDG_RUNTIME_DIR=" + dir + "/runtime", "XDG_CONFIG_HOME=" + dir + "/config", "PATH=/usr/bin:/bin",
        };
        std::vector<char*> argv, envp;
        for (auto& argument : arguments) argv.push_back(argument.data());
        for (auto& variable : environment) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t starter = 0;
        const int spawned = posix_spawnp(&starter, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            problem_ = "pulseaudio could not be run";
            return;
        }
        // With --daemonize the first process ends once the server is ready (or has failed).
        int status = 0;
        waitpid(starter, &status, 0);
        std::ifstream pidFile(folder_ / "runtime/pid");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(pidFile >> daemon_)) {
            problem_ = "pulseaudio did not start";
            daemon_ = 0;
        }
    }

    // Ends the daemon and waits until it is gone, so that it no longer writes into its folder
    // when the folder is removed. It is not our child: its end is awaited through a pidfd.
    ~PrivatePulseServer() {
        if (daemon_ <= 0) return;
        const int process = static_cast<int>(syscall(SYS_pidfd_open, daemon_, 0));
        kill(daemon_, SIGTERM);
        if (process < 0) return;
        pollfd ended{process, POLLIN, 0};
        poll(&ended, 1, 10'000);
        close(process);
    }

    // Why the server is not there, or empty when it runs.
    const std::string& problem() const { return problem_; }
    std::string address() const { return "unix:" + (folder_ / "native").string(); }
    std::filesystem::path pipe() const { return folder_ / "mic"; }
    const testsupport::TemporaryDirectory& folder() const { return folder_; }

private:
    testsupport::TemporaryDirectory folder_;
    std::string problem_;
    pid_t daemon_ = 0;
};

// Two seconds of a 440 Hz tone at amplitude 0.1 in both channels, then a quarter second of
// silence that carries the tone's end through the sound server, as a float WAV file.
void writeTestWav(const std::filesystem::path& path) {
    auto frames = testsupport::sine(440, inputRate, 2 * inputRate, inputChannels, 0.1f);
    frames.resize(frames.size() + inputRate / 4 * inputChannels, 0.0f);
    testsupport::writeAudioFile(path, frames, inputChannels, inputRate, testsupport::AudioFileKind::wavFloat);
}

// Copies the WAV file's frames into the server's pipe, as a microphone would deliver them.
void feed(const std::filesystem::path& wav, const std::filesystem::path& pipe) {
    platform::AudioFile file(wav);
    std::vector<float> frames(static_cast<std::size_t>(file.length()) * file.channelCount());
    ASSERT_EQ(file.readInterleaved(frames.data(), static_cast<std::uint32_t>(file.length())), file.length());
    const int fd = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char* bytes = reinterpret_cast<const char*>(frames.data());
    std::size_t left = frames.size() * sizeof(float);
    while (left > 0) {
        const ssize_t written = write(fd, bytes, left);
        if (written <= 0) break;
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    close(fd);
    EXPECT_EQ(left, 0u);
}

}  // namespace

TEST(PulseAudioInput, NoServerMeansNoMicrophone) {
    testsupport::TemporaryDirectory folder;
    Recorder recorder(std::make_shared<PulseAudioInput>("unix:" + (folder / "no-server").string()), nullptr);
    EXPECT_THAT([&] { recorder.start(); }, ThrowsKind<TamberloError>(TamberloError::Kind::noMicrophone));
    EXPECT_FALSE(recorder.isRunning());
}

TEST(PulseAudioInput, AServerWithoutAMicrophoneMeansNoMicrophone) {
    for (auto devices : {PrivatePulseServer::Devices::none, PrivatePulseServer::Devices::outputOnly}) {
        PrivatePulseServer server(devices);
        if (!server.problem().empty()) GTEST_SKIP() << "no private PulseAudio server: " << server.problem();
        PulseAudioInput input(server.address());
        EXPECT_EQ(input.openDefaultInput(), nullptr);
    }
}

TEST(PulseAudioInput, RecordsTwoSecondsFromTheDefaultSourceAsSixteenKilohertzMono) {
    PrivatePulseServer server(PrivatePulseServer::Devices::pipeSource);
    if (!server.problem().empty()) GTEST_SKIP() << "no private PulseAudio server: " << server.problem();
    const auto wav = server.folder() / "tone.wav";
    writeTestWav(wav);

    // The test thread plays the owner's main loop: it runs the posted level deliveries.
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::function<void()>> queue;
    Recorder recorder(std::make_shared<PulseAudioInput>(server.address()), [&](std::function<void()> function) {
        {
            std::lock_guard guard(lock);
            queue.push_back(std::move(function));
        }
        posted.notify_one();
    });
    std::vector<float> levels;
    recorder.onLevel = [&](float level) { levels.push_back(level); };

    recorder.start();
    ASSERT_TRUE(recorder.isRunning());
    std::thread microphone([&] { feed(wav, server.pipe()); });

    // Wait, event by event, until the tone and most of the silence after it have arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recorder.sampleCount() < 34000) {
        std::unique_lock guard(lock);
        if (!posted.wait_until(guard, deadline, [&] { return !queue.empty(); })) break;
        auto ready = std::move(queue);
        queue.clear();
        guard.unlock();
        for (auto& function : ready) function();
    }
    microphone.join();
    const auto samples = recorder.stop();

    ASSERT_GE(samples.size(), 34000u) << "the recording stopped short";
    EXPECT_LE(samples.size(), 36000u);
    // The tone lasts two seconds at 16 kHz: about 32,000 samples.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.02f) {
            first = std::min(first, i);
            last = i;
        }
    }
    EXPECT_NEAR(static_cast<double>(last - first), 32000, 40);
    // Levels came through the main loop; most buffers hold the tone, whose level is 12 × 0.1 ÷ √2.
    ASSERT_GT(levels.size(), 10u);
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.849f, 0.05f);
}
