/*
 * Feeds audio files, PCM buffers, sample buffers and plain arrays through the converter and checks
 * that mono float samples at the target rate, 16 kHz by default, come out. Input already in the
 * target format is copied, mono and stereo at other rates are resampled, and wider layouts are
 * averaged and interpolated linearly. Resampled tones are judged by length and frequency within a
 * tolerance, copied and linear results by their values. The other tests hand over damaged files,
 * impossible rates, oversized counts and non-finite samples, and expect a particular error kind or
 * a shortened result.
 */
#include "sonwright/shared/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/AudioFile.hpp"
#include "platform/LogSink.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PCMBuffer;
using platform::SampleBuffer;
using sonwright::AudioConverter;
using sonwright::AudioConverterError;
using testing::HasSubstr;
using testsupport::AudioFileKind;
using testsupport::TemporaryDirectory;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
namespace fs = std::filesystem;

namespace {

// Builds a non-interleaved float buffer from one vector per channel. There must be at least one
// channel, and none may be longer than the first, whose size sets the capacity.
PCMBuffer floatBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    auto buffer = *PCMBuffer::make(*AudioFormat::makeStandard(rate, static_cast<std::uint32_t>(channels.size())),
                                   static_cast<std::uint32_t>(channels[0].size()));
    // A new buffer has capacity but a frame length of 0, so without this call the converter would
    // see no audio.
    buffer.setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    for (std::uint32_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannelData(c));
    return buffer;
}

}  // namespace

TEST(AudioConverter, StereoFlacAt44100BecomesTheChannelAverageAt16k) {
    TemporaryDirectory dir;
    const auto path = dir / "stereo.flac";
    // Left and right carry different tones: the mono mix holds both at half amplitude.
    testsupport::writeAudioFile(path, testsupport::sine(0, 44100, 44100, 2, 0.5f, {440, 1000}), 2, 44100,
                                AudioFileKind::flac16);

    const auto samples = AudioConverter().resampleAudioFile(path);

    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 1.0);
    // Drops 1000 samples at each end, where the resampler has no signal on one side and the tone
    // is distorted.
    const std::vector<float> middle(samples.begin() + 1000, samples.end() - 1000);
    // Averaging with a channel that lacks the tone halves its amplitude from 0.5 to 0.25, and a
    // sine of amplitude A measures A² / 4 here, about 0.0156. The 700 Hz probe lies between the
    // tones and must find next to nothing.
    EXPECT_NEAR(testsupport::goertzelPower(middle, 440, 16000), 0.25 * 0.25 / 4, 2e-3);
    EXPECT_NEAR(testsupport::goertzelPower(middle, 1000, 16000), 0.25 * 0.25 / 4, 2e-3);
    EXPECT_LT(testsupport::goertzelPower(middle, 700, 16000), 1e-5);
}

TEST(AudioConverter, MonoWavAt48kKeepsItsToneAt16k) {
    TemporaryDirectory dir;
    const auto path = dir / "tone.wav";
    testsupport::writeAudioFile(path, testsupport::sine(1000, 48000, 96000), 1, 48000);

    const auto samples = AudioConverter().resampleAudioFile(path);

    // 96000 frames at 48 kHz last two seconds, which makes 32000 samples at 16 kHz; one sample of
    // rounding is allowed. The frequency search stays below 8000 Hz, the highest a 16 kHz signal
    // can carry.
    EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 1.0);
    EXPECT_EQ(testsupport::dominantFrequency(samples, 16000, 100, 7900, 10), 1000);
}

TEST(AudioConverter, EveryInstalledFormatDecodes) {
    TemporaryDirectory dir;
    const auto tone = testsupport::sine(440, 24000, 24000);
    // The lossy codecs in this list pad their streams, so the length check within one sample also
    // shows that such padding does not reach the result. Tones are compared by frequency, because
    // lossy coding changes the sample values.
    for (auto [name, kind] : {std::pair{"a.wav", AudioFileKind::wav16}, {"b.wav", AudioFileKind::wavFloat},
                              {"c.flac", AudioFileKind::flac16}, {"d.ogg", AudioFileKind::ogg},
                              {"e.opus", AudioFileKind::opus}, {"f.mp3", AudioFileKind::mp3},
                              {"g.aiff", AudioFileKind::aiff16}, {"h.caf", AudioFileKind::caf16}}) {
        testsupport::writeAudioFile(dir / name, tone, 1, 24000, kind);
        const auto samples = AudioConverter().resampleAudioFile(dir / name);
        EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 1.0) << name;
        EXPECT_EQ(testsupport::dominantFrequency(samples, 16000, 100, 2000, 10), 440) << name;
    }
}

TEST(AudioConverter, FileAtTheTargetRateComesBackSampleForSample) {
    TemporaryDirectory dir;
    const auto tone = testsupport::sine(300, 16000, 5000);
    // Stored as float, since 16-bit samples would be rounded and the exact comparison below would
    // fail.
    testsupport::writeAudioFile(dir / "same.wav", tone, 1, 16000, AudioFileKind::wavFloat);
    EXPECT_EQ(AudioConverter().resampleAudioFile(dir / "same.wav"), tone);
}

TEST(AudioConverter, FileWithoutFramesGivesNoSamples) {
    TemporaryDirectory dir;
    // A valid header with no frames is an empty result, not an error; a file of zero bytes, in the
    // next test, is an error.
    testsupport::writeAudioFile(dir / "empty.wav", {}, 1, 44100);
    EXPECT_TRUE(AudioConverter().resampleAudioFile(dir / "empty.wav").empty());
}

TEST(AudioConverter, UnreadableFilesGiveAClearErrorNamingTheFile) {
    TemporaryDirectory dir;
    testsupport::writeAudioFile(dir / "good.wav", testsupport::sine(440, 16000, 1600), 1, 16000);
    const std::string wav = testsupport::readFile(dir / "good.wav");
    std::string zeroRate = wav;
    std::memset(zeroRate.data() + 24, 0, 8);  // sample rate and byte rate

    dir.writeFile("empty.wav", "");
    // Twenty bytes end right after the header of the format chunk, before any sample rate can be
    // read.
    dir.writeFile("truncated.wav", wav.substr(0, 20));
    dir.writeFile("zero-rate.wav", zeroRate);
    dir.writeFile("text.wav", "this is not audio at all, just some words in a file");
    for (const char* name : {"missing.wav", "empty.wav", "truncated.wav", "zero-rate.wav", "text.wav"}) {
        EXPECT_THAT([&] { AudioConverter().resampleAudioFile(dir / name); },
                    ThrowsKind<AudioConverterError>(AudioConverterError::Kind::fileReadFailed, WhatIs(HasSubstr(name))))
            << name;
    }
}

TEST(AudioConverter, WavWithMissingDataReturnsTheSamplesPresent) {
    TemporaryDirectory dir;
    testsupport::writeAudioFile(dir / "full.wav", testsupport::sine(440, 16000, 1000), 1, 16000);
    const std::string wav = testsupport::readFile(dir / "full.wav");
    // The header takes 44 bytes and each sample 2, so 600 samples remain while the header still
    // promises 1000.
    dir.writeFile("cut.wav", wav.substr(0, 44 + 2 * 600));
    EXPECT_EQ(AudioConverter().resampleAudioFile(dir / "cut.wav").size(), 600u);
}

TEST(AudioConverter, ADecodeErrorFailsTheFirstBlockButOnlyEndsALaterOne) {
    TemporaryDirectory dir;
    testsupport::writeAudioFile(dir / "clean.flac", testsupport::sine(440, 16000, 48000), 1, 16000, AudioFileKind::flac16);
    const std::string flac = testsupport::readFile(dir / "clean.flac");
    auto corruptFrom = [&](std::size_t offset) {
        std::string bytes = flac;
        // The filler depends on the position alone, so each run damages the file in the same way.
        for (std::size_t i = offset; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        return bytes;
    };
    dir.writeFile("late.flac", corruptFrom(flac.size() / 2));
    dir.writeFile("early.flac", corruptFrom(1000));

    // Damage from the middle onwards ends the reading, and what was decoded before it is returned:
    // at least 16000 of the 48000 samples. Damage from byte 1000 leaves no usable first block, so
    // there is nothing to return and the call throws.
    const auto late = AudioConverter().resampleAudioFile(dir / "late.flac");
    EXPECT_GE(late.size(), 16000u);
    EXPECT_LT(late.size(), 48000u);
    EXPECT_THAT([&] { AudioConverter().resampleAudioFile(dir / "early.flac"); },
                ThrowsKind<AudioConverterError>(AudioConverterError::Kind::fileReadFailed));
}

TEST(AudioConverter, BufferInTheTargetFormatIsCopiedAsIs) {
    const std::vector<float> samples{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(AudioConverter().resampleBuffer(floatBuffer(16000, {samples})), samples);
    // Room for 8 frames but a frame length of 0: the length counts, not the capacity.
    EXPECT_TRUE(AudioConverter().resampleBuffer(*PCMBuffer::make(*AudioFormat::makeStandard(16000, 1), 8)).empty());
}

TEST(AudioConverter, StereoIntegerBufferIsMixedAndResampled) {
    const auto tone = testsupport::sine(500, 48000, 48000, 2, 0.5f);
    std::vector<std::int16_t> ints(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) ints[i] = static_cast<std::int16_t>(tone[i] * 32767);
    // The integers are interleaved, left then right, and have to be scaled back to floats and
    // mixed before the rate changes.
    const auto samples = AudioConverter().resampleSampleBuffer(SampleBuffer::fromInt16(48000, 2, ints));
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 1.0);
    EXPECT_EQ(testsupport::dominantFrequency(samples, 16000, 100, 2000, 10), 500);
}

TEST(AudioConverter, FourChannelsTakeTheLinearPath) {
    // Average of the four channels: 0, 1, 2, ..., 7; 48 kHz → 16 kHz steps by 3 samples.
    std::vector<std::vector<float>> channels(4, std::vector<float>(8));
    for (int i = 0; i < 8; ++i) {
        channels[0][i] = 4.0f * i;
        channels[1][i] = 0;
        channels[2][i] = 0;
        channels[3][i] = 0;
    }
    // The output length is the input length times the rate ratio, rounded down: 8 × 16 / 48 = 2.67
    // gives two samples, read at positions 0 and 3.
    EXPECT_EQ(AudioConverter().resampleBuffer(floatBuffer(48000, channels)), (std::vector<float>{0, 3}));
    // 20 kHz → 16 kHz: positions 0, 1.25, 2.5, ..., 7.5, 8.75 → the last one is beyond the input.
    const auto slow = AudioConverter().resampleBuffer(floatBuffer(20000, channels));
    // 8 × 16 / 20 = 6.4 gives six samples. The second is read at 1.25, between the values 1 and 2,
    // and the last at 5 × 1.25 = 6.25.
    ASSERT_EQ(slow.size(), 6u);
    EXPECT_FLOAT_EQ(slow[1], 1.25f);
    EXPECT_FLOAT_EQ(slow[5], 6.25f);
    // 14 kHz → 16 kHz: position 7 of 8 lands on the last input sample.
    channels = std::vector<std::vector<float>>(6, std::vector<float>(7, 0));
    for (int i = 0; i < 7; ++i) channels[0][i] = 6.0f * i;
    const auto fast = AudioConverter().resampleBuffer(floatBuffer(14000, channels));
    // 7 × 16 / 14 = 8 samples, the last one read at 7 × 0.875 = 6.125. No input follows index 6 to
    // interpolate towards, so the result is the value at 6, which is 36 / 6 channels = 6.
    ASSERT_EQ(fast.size(), 8u);
    EXPECT_FLOAT_EQ(fast[7], 6.0f);
}

TEST(AudioConverter, ThreeChannelsAtTheSameRateGiveTheExactAverage) {
    // Frame by frame, (1 + 2 + 3) / 3 = 2 and (2 + 4 + 9) / 3 = 5; at equal rates no interpolation
    // blurs the average.
    const auto mono = AudioConverter().resampleBuffer(floatBuffer(16000, {{1, 2}, {2, 4}, {3, 9}}));
    EXPECT_EQ(mono, (std::vector<float>{2.0f, 5.0f}));
}

TEST(AudioConverter, ResampleOfAnArray) {
    const AudioConverter converter;
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    const std::vector<float> samples{0.5f, 0.25f};
    EXPECT_EQ(converter.resample(samples, 16000), samples);
    const auto tone = testsupport::sine(2000, 8000, 8000);
    const auto up = converter.resample(tone, 8000);
    EXPECT_NEAR(static_cast<double>(up.size()), 16000.0, 1.0);
    EXPECT_EQ(testsupport::dominantFrequency(up, 16000, 100, 7900, 10), 2000);
    // These rates cannot form an audio format at all, hence a source format error. A finite
    // positive rate outside the accepted range gets invalidSampleRate instead, as a later test
    // shows.
    for (double rate : {0.0, -8000.0, std::nan(""), double(INFINITY)})
        EXPECT_THAT([&] { converter.resample(samples, rate); },
                    ThrowsKind<AudioConverterError>(AudioConverterError::Kind::failedToCreateSourceFormat));
}

TEST(AudioConverter, SampleBufferFailures) {
    const AudioConverter converter;
    EXPECT_THAT([&] { converter.resampleSampleBuffer(SampleBuffer(std::nullopt, 4, {})); },
                ThrowsKind<AudioConverterError>(AudioConverterError::Kind::sampleBufferFormatMissing));
    EXPECT_THAT([&] { converter.resampleSampleBuffer(SampleBuffer::fromFloats(0, 1, {0.1f})); },
                ThrowsKind<AudioConverterError>(AudioConverterError::Kind::failedToCreateSourceFormat));
    // Counts the data cannot back, up to an absurd one, fail before a buffer that size is made.
    for (std::uint32_t count : {100u, 4000000000u}) {
        // Forty bytes hold ten 32-bit mono frames, while the counts claim 100 and four billion.
        // The second would need a buffer of 16 GB, so the count has to be compared with the data
        // before allocating.
        const SampleBuffer short_({platform::StreamDescription{16000, 1, 32, true, false}}, count, std::vector<std::byte>(40));
        EXPECT_THAT(
            [&] { converter.resampleSampleBuffer(short_); },
            ThrowsKind<AudioConverterError>(AudioConverterError::Kind::sampleBufferCopyFailed,
                                            WhatIs("Failed to copy samples from CMSampleBuffer (status: -12737)")));
    }
}

TEST(AudioConverter, EmptySampleBufferGivesAnEmptyPCMBuffer) {
    // Zero frames are a valid buffer of length 0, so extraction must not report a failed copy.
    const auto buffer = AudioConverter().extractAVAudioPCMBuffer(SampleBuffer::fromFloats(16000, 1, {}));
    EXPECT_EQ(buffer.frameLength(), 0u);
    EXPECT_TRUE(AudioConverter().resampleSampleBuffer(SampleBuffer::fromFloats(44100, 1, {})).empty());
}

TEST(AudioConverter, RefusesATargetRateNoFormatCanHold) {
    // For the target the same impossible values give invalidSampleRate, already from the
    // constructor, so no converter with such a rate can exist.
    for (double rate : {0.0, -1.0, std::nan(""), double(INFINITY)})
        EXPECT_THAT([&] { AudioConverter{rate}; },
                    ThrowsKind<AudioConverterError>(AudioConverterError::Kind::invalidSampleRate));
    EXPECT_EQ(AudioConverter().targetFormat(), *AudioFormat::makeStandard(16000, 1));
}

// Headers that lie and samples that are not numbers: refused by name, before anything the
// size of the lie is allocated.
TEST(AudioConverter, RatesNoSpeechAudioHasAreRefusedForFilesArraysAndTargets) {
    TemporaryDirectory dir;
    const auto path = dir / "en-hertz.wav";
    // 40000 bytes are 20000 16-bit samples; taken at 1 Hz they would last 20000 seconds and grow
    // to 320 million samples at 16 kHz.
    testsupport::writeRawWav(path, 1, 1, 16, false, std::string(40'000, '\0'));
    EXPECT_THAT([&] { AudioConverter().resampleAudioFile(path); },
                ThrowsKind<AudioConverterError>(
                    AudioConverterError::Kind::invalidSampleRate,
                    WhatIs("Invalid sample rate 1.0 Hz in " + path.string() + ": audio is read at 1000.0 to 768000.0 Hz")));
    const AudioConverter converter;
    const std::vector<float> samples(10, 0.1f);
    // 999 and 768001 lie just outside the accepted range. Both limits belong to it, as the two
    // expectations after the loop show with 1000 and 768000.
    for (double rate : {1.0, 999.0, 768'001.0}) {
        EXPECT_THAT([&] { converter.resample(samples, rate); }, ThrowsKind<AudioConverterError>(AudioConverterError::Kind::invalidSampleRate));
        EXPECT_THAT([&] { converter.resampleBuffer(floatBuffer(rate, {samples})); }, ThrowsKind<AudioConverterError>(AudioConverterError::Kind::invalidSampleRate));
        EXPECT_THAT([&] { AudioConverter{rate}; }, ThrowsKind<AudioConverterError>(AudioConverterError::Kind::invalidSampleRate));
    }
    EXPECT_EQ(converter.resample(std::vector<float>(1000, 0.1f), 1000).size(), 16'000u);
    EXPECT_EQ(AudioConverter(768'000.0).targetFormat().sampleRate(), 768'000.0);
}

TEST(AudioConverter, AResultTooLongForOneConversionIsRefusedBeforeReading) {
    TemporaryDirectory dir;
    const auto path = dir / "lang.wav";
    // 5.6 million one-byte samples raised from 1000 to 768000 Hz make 5600000 × 768 = 4300800000,
    // just above 4294967295, the largest 32-bit count. Both rates are allowed, so the length needs
    // a check of its own.
    testsupport::writeRawWav(path, 1000, 1, 8, false, std::string(5'600'000, '\x80'));
    EXPECT_THAT([&] { AudioConverter(768'000.0).resampleAudioFile(path); },
                ThrowsKind<AudioConverterError>(AudioConverterError::Kind::outputTooLarge,
                                                WhatIs("Refusing to convert " + path.string() +
                                                       " at 1000.0 Hz: the result would hold 4300800000 samples, more "
                                                       "than one conversion can hold")));
}

TEST(AudioConverter, AFlacHeaderClaimingFourBillionFramesGivesWhatTheFileHolds) {
    TemporaryDirectory dir;
    const auto path = dir / "ljuger.flac";
    const auto tone = testsupport::sine(440, 16000, 16000);
    testsupport::writeAudioFile(path, tone, 1, 16000, AudioFileKind::flac16);
    testsupport::setFlacTotalFrames(path, 0xFFFF'FFFFull);
    // Makes sure that the patched header is what the decoder reports; otherwise the test would
    // pass without trying anything.
    ASSERT_EQ(platform::AudioFile(path).length(), 0xFFFF'FFFFll);
    const auto samples = AudioConverter().resampleAudioFile(path);
    EXPECT_EQ(samples.size(), tone.size());
    // Reserving by the header would ask for about 4.3 billion floats, or 17 GB. The bound grows
    // with the file size instead, which a false header cannot change.
    EXPECT_LE(samples.capacity(), 64 * fs::file_size(path)) << "reserved by the bytes, not by the header";
}

TEST(AudioConverter, SamplesThatAreNotNumbersAreRefused) {
    TemporaryDirectory dir;
    // The first file already has the target rate and the second has to be resampled, so both
    // routes must check their input. The reported position, 100, counts input samples, not
    // converted ones.
    for (const auto& [rate, bad] : {std::pair{16000, std::nanf("")}, std::pair{48000, float(INFINITY)}}) {
        const auto path = dir / ("trasig-" + std::to_string(rate) + ".wav");
        auto tone = testsupport::sine(440, rate, 2000);
        tone[100] = bad;
        testsupport::writeAudioFile(path, tone, 1, rate, AudioFileKind::wavFloat);
        EXPECT_THAT([&] { AudioConverter().resampleAudioFile(path); },
                    ThrowsKind<AudioConverterError>(AudioConverterError::Kind::nonFiniteSamples,
                                                    WhatIs("Audio file " + path.string() +
                                                           " holds a sample that is not a finite number (sample 100); "
                                                           "refusing to convert it")))
            << rate;
    }
    const AudioConverter converter;
    const std::vector<float> samples{0.1f, std::nanf("")};
    EXPECT_THAT([&] { converter.resample(samples, 8000); }, ThrowsKind<AudioConverterError>(AudioConverterError::Kind::nonFiniteSamples));
    // Equal rates return the samples unchanged, yet they still have to be checked, or the NaN
    // would pass straight through.
    EXPECT_THAT([&] { converter.resample(samples, 16000); }, ThrowsKind<AudioConverterError>(AudioConverterError::Kind::nonFiniteSamples));
    EXPECT_THAT([&] { converter.resampleBuffer(floatBuffer(16000, {samples})); }, ThrowsKind<AudioConverterError>(AudioConverterError::Kind::nonFiniteSamples));
    // Three channels cover the averaging route, where a NaN in one channel would spoil the mean of
    // its frame.
    EXPECT_THAT([&] { converter.resampleBuffer(floatBuffer(48000, {samples, samples, samples})); }, ThrowsKind<AudioConverterError>(AudioConverterError::Kind::nonFiniteSamples));
}

TEST(AudioConverter, DebugModeLogsEachRateChange) {
    auto sink = std::make_shared<platform::MemoryLogSink>();
    const auto previous = platform::LogSink::exchange(sink);
    const AudioConverter converter(16000.0, true);
    converter.resample(std::vector<float>(8000, 0.1f), 8000);
    std::vector<std::vector<float>> four(4, std::vector<float>(48, 0.5f));
    converter.resampleBuffer(floatBuffer(48000, four));
    converter.resampleBuffer(floatBuffer(16000, {{1}, {2}, {3}}));  // same rate: nothing to log
    AudioConverter().resample(std::vector<float>(800, 0.1f), 8000);  // debug off
    // The sink is process-wide, so it goes back before the assertions: a failing ASSERT_EQ leaves
    // the test at once and would skip a later restore.
    platform::LogSink::exchange(previous);

    const auto entries = sink->entries();
    // Four conversions ran, but the one at equal rates and the one without debug mode add no
    // entry.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].category, "AudioConverter");
    EXPECT_EQ(entries[0].type, platform::LogType::debug);
    // The ratio is target over source, 16000 / 8000 = 2.0. The four-channel input goes through the
    // linear route, which has a message of its own.
    EXPECT_EQ(entries[0].message, "Audio conversion: 8000 samples → 16000 samples, ratio: 2.0");
    EXPECT_EQ(entries[1].message, "Manual resampling: 4 channels → mono, 48000.0Hz → 16000.0Hz");
}

TEST(AudioConverterError, DescriptionsNameTheFailure) {
    // Without an underlying error the text falls back to "Unknown error" instead of ending at the
    // colon.
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
    EXPECT_STREQ(AudioConverterError::sampleBufferFormatMissing().what(),
                 "Sample buffer is missing a valid audio format description.");
}
