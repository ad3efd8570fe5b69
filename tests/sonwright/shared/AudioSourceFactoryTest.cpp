/*
 * Checks the conversion of audio files into mono float files on disk that are read back through a
 * mapping. Each test points TMPDIR at its own scratch directory, so the temporary files the
 * factory makes can be found and their removal checked. The tests cover the good path, the
 * lifetime of the file across cleanup and copies, failures at opening, decoding and writing, and
 * buffer use that must not grow with the length of the input.
 */
#include "sonwright/shared/AudioSourceFactory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <regex>

#include "platform/LogSink.hpp"
#include "support/AudioFixtures.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/StderrCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::AudioSourceError;
using sonwright::AudioSourceFactory;
using testing::AllOf;
using testing::HasSubstr;
using testing::StartsWith;
using testing::ThrowsMessage;
using testsupport::ErrorProperty;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

// Looks for the factory's temporary files by their name prefix, so an empty result means a failed
// conversion cleaned up after itself.
std::vector<std::filesystem::path> streamingFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("sonwright-streaming-")) found.push_back(entry.path());
    return found;
}

std::vector<float> readAll(const sonwright::AudioSampleSource& source) {
    std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(samples.data(), 0, source.sampleCount());
    return samples;
}

}  // namespace

TEST(AudioSourceFactory, StereoFileBecomesAMappedMonoFileAtTheTargetRate) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    // 44100 stereo frames at 44100 Hz make one second, so about 16000 mono samples are expected
    // below; one sample of slack covers rounding in the resampler.
    testsupport::writeAudioFile(input / "tone.wav", testsupport::sine(600, 44100, 44100, 2), 2, 44100);
    auto sink = std::make_shared<platform::MemoryLogSink>();
    const auto previous = platform::LogSink::exchange(sink);

    const auto result = AudioSourceFactory().makeDiskBackedSource(input / "tone.wav", 16000);

    // The previous sink goes back before the first ASSERT, which could otherwise leave the test
    // with the memory sink still installed.
    platform::LogSink::exchange(previous);
    ASSERT_FALSE(sink->entries().empty());
    EXPECT_EQ(sink->entries()[0].message, "Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch");
    EXPECT_EQ(sink->entries().back().message, "Streaming audio total samples=" + std::to_string(result.source.sampleCount()));

    const auto& source = result.source;
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 16000.0, 1.0);
    // Four bytes per sample and nothing else: the file is raw floats without a header.
    EXPECT_EQ(std::filesystem::file_size(source.fileURL()), static_cast<std::uintmax_t>(source.sampleCount() * 4));
    EXPECT_EQ(source.fileURL().parent_path(), scratch.path());
    // The name carries an upper-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(source.fileURL().filename().string(),
                                 std::regex("sonwright-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw")));
    EXPECT_GE(result.loadDuration, 0.0);
    const auto samples = readAll(source);
    EXPECT_EQ(testsupport::dominantFrequency(samples, 16000, 100, 2000, 10), 600);

    // cleanup() may be called again once the file is gone, and the source stays readable after it.
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
    source.cleanup();
    EXPECT_EQ(readAll(source), samples);  // the mapping outlives the file
}

TEST(AudioSourceFactory, TheLastCopyOfASourceRemovesItsFile) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    testsupport::writeAudioFile(input / "a.wav", testsupport::sine(300, 16000, 1000), 1, 16000);
    std::filesystem::path file;
    {
        auto result = AudioSourceFactory().makeDiskBackedSource(input / "a.wav", 16000);
        file = result.source.fileURL();
        const auto copy = result.source;
        EXPECT_EQ(copy.sampleCount(), 1000);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(AudioSourceFactory, FileWithoutFramesGivesAnEmptySource) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    testsupport::writeAudioFile(input / "empty.wav", {}, 1, 44100);
    const auto result = AudioSourceFactory().makeDiskBackedSource(input / "empty.wav", 16000);
    // An empty input is a valid source, not an error. It still gets a file, of zero bytes, and
    // copying from it leaves the destination alone.
    EXPECT_EQ(result.source.sampleCount(), 0);
    EXPECT_EQ(std::filesystem::file_size(result.source.fileURL()), 0u);
    float untouched = -1;
    result.source.copySamples(&untouched, 0, 1);
    EXPECT_EQ(untouched, -1);
}

TEST(AudioSourceFactory, UnreadableFilesFailAreLoggedAndLeaveNothing) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    testsupport::writeAudioFile(input / "good.wav", testsupport::sine(440, 16000, 1600), 1, 16000);
    std::string zeroRate = testsupport::readFile(input / "good.wav");
    // In a canonical WAV header, bytes 24 to 31 hold the sample rate and the byte rate; zeroing
    // them leaves a file that looks like audio but has no usable rate.
    std::fill(zeroRate.begin() + 24, zeroRate.begin() + 32, '\0');
    input.writeFile("noise.wav", "not audio");
    input.writeFile("empty.wav", "");
    input.writeFile("zero-rate.wav", zeroRate);
    // missing.wav is never written, so the list covers wrong content, no content, a bad header and
    // no file at all.
    for (const char* name : {"noise.wav", "empty.wav", "zero-rate.wav", "missing.wav"}) {
        // A new capture for each file, so a message logged for an earlier name cannot satisfy the
        // check for this one.
        testsupport::StderrCapture capture;
        EXPECT_THAT([&] { AudioSourceFactory().makeDiskBackedSource(input / name, 16000); },
                    ThrowsKind<AudioSourceError>(
                        AudioSourceError::Kind::processingFailed,
                        WhatIs(AllOf(StartsWith("Processing failed: Streaming audio source creation failed: "),
                                     HasSubstr(name)))))
            << name;
        EXPECT_NE(capture.text().find("Streaming audio source creation failed: "), std::string::npos);
    }
    EXPECT_TRUE(streamingFiles(scratch.path()).empty());
}

TEST(AudioSourceFactory, ADecodeErrorPartWayFailsTheConversion) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    testsupport::writeAudioFile(input / "clean.flac", testsupport::sine(440, 16000, 48000), 1, 16000,
                                testsupport::AudioFileKind::flac16);
    std::string bytes = testsupport::readFile(input / "clean.flac");
    // Only the second half is overwritten. The header and the first frames still decode, so the
    // failure comes after conversion has begun and carries a different message from a file that
    // cannot be opened.
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    input.writeFile("late.flac", bytes);
    testsupport::StderrCapture capture;
    EXPECT_THAT([&] { AudioSourceFactory().makeDiskBackedSource(input / "late.flac", 16000); },
                ThrowsKind<AudioSourceError>(
                    AudioSourceError::Kind::processingFailed,
                    ErrorProperty(&AudioSourceError::message, StartsWith("Failed while reading audio: "))));
    EXPECT_NE(capture.text().find("Streaming conversion failed before file mapping: "), std::string::npos);
    EXPECT_TRUE(streamingFiles(scratch.path()).empty());
}

TEST(AudioSourceFactory, RefusesATargetRateBelowOne) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    testsupport::writeAudioFile(input / "a.wav", testsupport::sine(300, 16000, 100), 1, 16000);
    // The input itself is valid here, so the rate alone causes the refusal, and no temporary file
    // may be left.
    for (std::int64_t rate : {0, -16000}) EXPECT_THROW(AudioSourceFactory().makeDiskBackedSource(input / "a.wav", rate), AudioSourceError);
    EXPECT_TRUE(streamingFiles(scratch.path()).empty());
}

TEST(AudioSourceFactory, AFailedConversionLeavesNoTemporaryFile) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    // The input must be written before the limit is lowered, since the limit holds for the whole
    // process. 64000 samples of 4 bytes need 256000 bytes of output, well past 65536.
    testsupport::writeAudioFile(input / "long.wav", testsupport::sine(300, 16000, 64000), 1, 16000);
    // Writes beyond 64 KiB fail with EFBIG instead of raising SIGXFSZ.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    // Only the soft limit is lowered, so the process may raise it again afterwards without
    // privileges.
    limited.rlim_cur = 65536;
    setrlimit(RLIMIT_FSIZE, &limited);
    EXPECT_THAT([&] { AudioSourceFactory().makeDiskBackedSource(input / "long.wav", 16000); },
                ThrowsMessage<AudioSourceError>(HasSubstr("Streaming audio source creation failed")));
    // The limit is lifted before the signal handler is restored, so no write in between can raise
    // the signal. The check above is an EXPECT, which lets a failing test still reach these lines.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(streamingFiles(scratch.path()).empty());
}

TEST(AudioSourceFactory, AnHourOfAudioConvertsWithFlatMemory) {
    TemporaryDirectory input, scratch;
    ScopedEnvironment environment({{"TMPDIR", scratch.path().string()}});
    // 4 kHz keeps an hour small on disk (29 MB) while still going through the resampler.
    const auto second = testsupport::sine(440, 4000, 4000);
    testsupport::writeRepeatedWav(input / "minute.wav", second, 60, 1, 4000);
    testsupport::writeRepeatedWav(input / "hour.wav", second, 3600, 1, 4000);

    const AudioSourceFactory factory;
    const auto minute = factory.makeDiskBackedSource(input / "minute.wav", 2000);
    const auto hour = factory.makeDiskBackedSource(input / "hour.wav", 2000);

    EXPECT_NEAR(static_cast<double>(hour.source.sampleCount()), 3600.0 * 2000, 1.0);
    // The peak must be equal for sixty times the audio, which shows that buffers depend on the
    // block size and not on the duration.
    EXPECT_EQ(hour.peakBufferBytes, minute.peakBufferBytes);
    EXPECT_LT(hour.peakBufferBytes, 512 * 1024);
    // A stretch from the last minute still holds the tone.
    std::vector<float> tail(2000);
    // 30000 samples at 2000 Hz start the stretch 15 seconds before the end, and 2000 samples make
    // one second of it.
    hour.source.copySamples(tail.data(), hour.source.sampleCount() - 30000, 2000);
    EXPECT_EQ(testsupport::dominantFrequency(tail, 2000, 100, 900, 10), 440);
}
