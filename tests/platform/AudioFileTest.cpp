/*
 * Writes small WAV files into a temporary folder and reads them back through AudioFile. Covers the
 * reported shape, block reads up to the end, a header that overstates its length, and failures on
 * opening.
 */
#include "platform/AudioFile.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using platform::AudioFile;
using platform::AudioFileError;
using testing::HasSubstr;
using testsupport::TemporaryDirectory;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(AudioFile, ReadsBlocksDeinterleavedAsFloats) {
    TemporaryDirectory dir;
    // Six interleaved samples over two channels make three frames; frame 1 is the pair 0.25,
    // -0.25.
    testsupport::writeAudioFile(dir / "s.wav", {0.5f, -0.5f, 0.25f, -0.25f, 0.125f, -0.125f}, 2, 8000);
    AudioFile file(dir / "s.wav");
    EXPECT_EQ(file.length(), 3);
    EXPECT_EQ(file.channelCount(), 2u);
    EXPECT_EQ(file.sampleRate(), 8000.0);
    auto buffer = *platform::PCMBuffer::make(file.processingFormat(), 2);
    // Five frames are asked for, but the buffer holds two, so its capacity caps the read. The next
    // call gets the third frame, and 0 then marks the end.
    EXPECT_EQ(file.read(buffer, 5), 2u);
    EXPECT_FLOAT_EQ(buffer.floatChannelData(0)[1], 0.25f);
    EXPECT_FLOAT_EQ(buffer.floatChannelData(1)[1], -0.25f);
    EXPECT_EQ(file.read(buffer, 2), 1u);
    EXPECT_EQ(file.read(buffer, 2), 0u);
    EXPECT_EQ(file.framePosition(), 3);
}

TEST(AudioFile, AnAbsurdDeclaredLengthIsNeverTakenAsTheAmountToReserve) {
    TemporaryDirectory dir;
    testsupport::writeAudioFile(dir / "s.wav", std::vector<float>(1000, 0.1f), 1, 16000);
    std::string bytes = testsupport::readFile(dir / "s.wav");
    const std::uint32_t huge = 0xFFFFFF00u;
    std::memcpy(bytes.data() + 4, &huge, 4);   // RIFF size
    // Offset 40 is the data size only in the plain 44-byte header.
    std::memcpy(bytes.data() + 40, &huge, 4);  // data size
    dir.writeFile("liar.wav", bytes);

    AudioFile file(dir / "liar.wav");
    // The bound comes from the bytes really present, at two per mono frame.
    EXPECT_LE(file.plausibleLength(), static_cast<std::int64_t>(bytes.size() / 2));
    std::vector<float> all(2000);
    EXPECT_EQ(file.readInterleaved(all.data(), 2000), 1000u);
}

TEST(AudioFile, OpenFailuresNameTheFileAndTheReason) {
    TemporaryDirectory dir;
    dir.writeFile("junk.wav", "RIFF");
    // One file is absent, the other exists with four bytes; both give the same kind.
    for (const char* name : {"none.wav", "junk.wav"}) {
        EXPECT_THAT([&] { AudioFile file(dir / name); },
                    ThrowsKind<AudioFileError>(AudioFileError::Kind::openFailed, WhatIs(HasSubstr(name))));
    }
}
