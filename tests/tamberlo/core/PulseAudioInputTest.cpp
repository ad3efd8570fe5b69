#include "tamberlo/core/PulseAudioInput.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/AudioFile.hpp"
#include "support/AudioFixtures.hpp"
#include "support/PulseServer.hpp"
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
    const std::vector<std::vector<testsupport::PulseServer::Module>> setups = {
        {}, {testsupport::PulseServer::nullSink("speakers")}};
    for (const auto& modules : setups) {
        testsupport::PulseServer server(modules);
        if (!server.problem().empty()) GTEST_SKIP() << "no private PulseAudio server: " << server.problem();
        PulseAudioInput input(server.address());
        EXPECT_EQ(input.openDefaultInput(), nullptr);
    }
}

TEST(PulseAudioInput, RecordsTwoSecondsFromTheDefaultSourceAsSixteenKilohertzMono) {
    testsupport::PulseServer server({testsupport::PulseServer::pipeSource("testmic", inputRate, inputChannels)});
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
    std::thread microphone([&] { feed(wav, server.pipe("testmic")); });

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

namespace {

// The input's default source as the next recording would use it; waits (without a fixed
// pause) until `expected` shows, since the server announces a change of default a moment after
// it was made.
std::optional<tamberlo::InputFormat> awaitDefaultFormat(PulseAudioInput& input, tamberlo::InputFormat expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<tamberlo::InputFormat> seen;
    do {
        auto stream = input.openDefaultInput();
        seen = stream ? std::optional(stream->format()) : std::nullopt;
        if (seen && seen->sampleRate == expected.sampleRate && seen->channelCount == expected.channelCount) break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
}

}  // namespace

// The user switches microphones in the desktop's sound settings between two dictations: the
// next one records from the new default, in its own format, over the connection the first used.
TEST(PulseAudioInput, EachRecordingUsesTheDefaultSourceOfItsMomentOnOneConnection) {
    testsupport::PulseServer server({testsupport::PulseServer::nullSource("headset", 48000, 2),
                                     testsupport::PulseServer::nullSource("webcam", 16000, 1)});
    if (!server.problem().empty()) GTEST_SKIP() << "no private PulseAudio server: " << server.problem();
    ASSERT_TRUE(server.setDefaultSource("headset"));
    const int clientsBefore = server.clientCount();
    PulseAudioInput input(server.address());
    Recorder recorder(std::make_shared<PulseAudioInput>(server.address()), nullptr);
    const auto first = awaitDefaultFormat(input, {48000, 2});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sampleRate, 48000);
    auto stream = input.openDefaultInput();
    ASSERT_TRUE(stream);
    stream->start(Recorder::framesPerBuffer, [](const float*, std::size_t) {});
    stream->stop();

    ASSERT_TRUE(server.setDefaultSource("webcam"));
    const auto second = awaitDefaultFormat(input, {16000, 1});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sampleRate, 16000);
    EXPECT_EQ(second->channelCount, 1u);
    for (int recording = 0; recording < 3; ++recording) {
        recorder.start();
        EXPECT_TRUE(recorder.isRunning());
        recorder.stop();
    }
    // This input and the recorder's: one connection each, whatever the number of recordings.
    EXPECT_EQ(server.clientCount(), clientsBefore + 2);
}

// The sound server restarts (a desktop does that after an update): the next recording connects
// anew and records.
TEST(PulseAudioInput, ARestartedServerIsFoundAgain) {
    testsupport::PulseServer server({testsupport::PulseServer::nullSource("mic", 48000, 2)});
    if (!server.problem().empty()) GTEST_SKIP() << "no private PulseAudio server: " << server.problem();
    Recorder recorder(std::make_shared<PulseAudioInput>(server.address()), nullptr);
    recorder.start();
    recorder.stop();
    server.restart();
    ASSERT_EQ(server.problem(), "");
    recorder.start();
    EXPECT_TRUE(recorder.isRunning());
    recorder.stop();
}
