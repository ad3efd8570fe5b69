/*
 * Checks the WAV writer and reader against libsndfile, which serves as an independent judge of the
 * format. Samples written as mono float must come back bit for bit, and files from elsewhere give
 * their first channel without resampling. Failure to read is an empty optional, not an empty list.
 */
#include "tamberlo/core/WavFile.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/TemporaryDirectory.hpp"

using tamberlo::WavFile;
using testsupport::TemporaryDirectory;

TEST(WavFile, WritesMonoFloatAtTheGivenRateAndReadsItBackUnchanged) {
    TemporaryDirectory folder;
    const auto path = folder / "a.wav";
    // 1.5 would be clipped and -1e-7 would become 0 in a 16-bit file, so both show that floats are
    // stored.
    const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.5f, -1e-7f};
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WavFile::writeMono(fd, samples, 16000));
    ::close(fd);

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(WavFile::readFirstChannel(path), samples);  // beyond ±1 too: floats are not clipped
}

TEST(WavFile, ReadsTheFirstChannelOfOtherFilesAtTheirOwnRate) {
    TemporaryDirectory folder;
    const auto path = folder / "stereo.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // Left and right alternate, so three frames take six values. 16384 / 32768 gives 0.5, and a -1
    // from the right channel must not show up in the result.
    const std::vector<short> frames = {16384, -1, -16384, -1, 0, -1};
    sf_writef_short(file, frames.data(), 3);
    sf_close(file);
    EXPECT_EQ(WavFile::readFirstChannel(path), (std::vector<float>{0.5f, -0.5f, 0.0f}));
}

TEST(WavFile, AFileThatIsNotAudioReadsAsNothing) {
    TemporaryDirectory folder;
    EXPECT_EQ(WavFile::readFirstChannel(folder.writeFile("x.wav", "not audio")), std::nullopt);
    EXPECT_EQ(WavFile::readFirstChannel(folder / "missing.wav"), std::nullopt);
}
