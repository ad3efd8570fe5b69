// The buffer and file entry points of the engine, on the in-process tiny models.
#include <gtest/gtest.h>

#include <limits>

#include "platform/AudioFile.hpp"
#include "platform/PCMBuffer.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyTdtModels.hpp"

using sonwright::ASRConfig;
using sonwright::ASRError;
using sonwright::AsrManager;
using sonwright::AsrModels;
using sonwright::AsrModelVersion;
using sonwright::TdtDecoderState;
using testsupport::ThrowsKind;
using testsupport::TinyTdtCodec;

namespace {

// Builds in-process models whose vocabulary gives every id a leading word marker. Each token
// therefore becomes its own word, and the ids {40, 50, 60} read back as "w40 w50 w60", with no odd
// and even distinction.
AsrModels tinyWordModels() {
    const auto tiny = testsupport::TinyTdtModels::make();
    auto vocabulary = std::make_shared<sonwright::AsrVocabulary>();
    for (int id = 0; id < 8192; ++id) (*vocabulary)[id] = "\u2581w" + std::to_string(id);
    AsrModels models;
    models.preprocessor = tiny.preprocessor;
    models.encoder = tiny.encoder;
    models.decoder = tiny.decoder;
    models.joint = tiny.joint;
    models.vocabulary = vocabulary;
    models.version = AsrModelVersion::v3;
    return models;
}

// Varies only the streaming switch and its threshold, which is counted in samples; the other
// arguments are the same for every test.
ASRConfig withStreamingThreshold(std::int64_t threshold, bool enabled = true) {
    return ASRConfig(16000, {}, 1024, 4, enabled, threshold);
}

class AsrManagerEntryPointsTest : public ::testing::Test {
protected:
    // Writes a mono 16 kHz file that speaks the given tokens. The name comes from the sample count
    // alone, so two scripts of equal length in one test share a path; use different lengths if
    // both files must exist together.
    std::filesystem::path writeScript(const std::vector<std::int64_t>& tokens, std::size_t samples) {
        const auto path = directory_ / ("speech" + std::to_string(samples) + ".wav");
        testsupport::writeAudioFile(path, TinyTdtCodec::speak(tokens, samples), 1, 16000, testsupport::AudioFileKind::wavFloat);
        return path;
    }

    testsupport::TemporaryDirectory directory_;
    testsupport::ScopedEnvironment environment_;
    testsupport::LogCapture log_;
    // Lives for one test only, but carries over between calls inside that test, so the order of
    // calls and checks on it matters.
    TdtDecoderState state_ = TdtDecoderState::make(2);
};

}  // namespace

// The limit is exclusive: 16000 samples against a threshold of 16000 still stay in memory.
TEST_F(AsrManagerEntryPointsTest, FileAtTheThresholdIsTranscribedInMemory) {
    AsrManager manager(withStreamingThreshold(16000), tinyWordModels());
    const auto result = manager.transcribeFile(writeScript({40, 50, 60}, 16000), state_);
    EXPECT_EQ(result.text, "w40 w50 w60");
    EXPECT_EQ(state_.lastToken, 60);  // the in-memory road carries the caller's state
}

TEST_F(AsrManagerEntryPointsTest, LongerFileGoesDiskBackedWithoutTouchingTheCallersState) {
    AsrManager manager(withStreamingThreshold(16000), tinyWordModels());
    const auto result = manager.transcribeFile(writeScript({40, 50, 60}, 16001), state_);
    EXPECT_EQ(result.text, "w40 w50 w60");
    EXPECT_DOUBLE_EQ(result.duration, 16001.0 / 16000.0);
    // Must be checked before the second manager runs, since that call uses the same state and sets
    // the last token to 60.
    EXPECT_FALSE(state_.lastToken);
    // With streaming disabled the threshold of 0 is ignored. The same 16001 samples go through
    // memory, which shows in the state being updated afterwards.
    AsrManager notStreaming(withStreamingThreshold(0, false), tinyWordModels());
    EXPECT_EQ(notStreaming.transcribeFile(writeScript({40, 50, 60}, 16001), state_).text, "w40 w50 w60");
    EXPECT_EQ(state_.lastToken, 60);
}

TEST_F(AsrManagerEntryPointsTest, DiskBackedRoadChecksModelsAndLength) {
    AsrManager empty;
    // The file has an accepted length of 4800 samples, so the absent models are the only reason
    // left for the error.
    EXPECT_THAT([&] { empty.transcribeDiskBacked(writeScript({1}, 4800), state_); },
                ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    AsrManager manager(ASRConfig::defaultConfig(), tinyWordModels());
    // 4799 is one sample under the shortest accepted input, 0.3 s at 16 kHz; the next check passes
    // with exactly 4800.
    EXPECT_THAT([&] { manager.transcribeDiskBacked(writeScript({1}, 4799), state_); },
                ThrowsKind<ASRError>(ASRError::Kind::invalidAudioData));
    EXPECT_EQ(manager.transcribeDiskBacked(writeScript({1, 3}, 4800), state_).text, "w1 w3");
}

TEST_F(AsrManagerEntryPointsTest, UnreadableFilesFailWithTheFileError) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyWordModels());
    // The platform's own exception type is expected to reach the caller, not an ASRError.
    EXPECT_THROW(manager.transcribeFile(directory_ / "missing.wav", state_), platform::AudioFileError);
}

TEST_F(AsrManagerEntryPointsTest, BufferIsConvertedThenTranscribed) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyWordModels());
    const auto samples = TinyTdtCodec::speak({7, 8, 9}, 8000);
    const auto format = platform::AudioFormat::makeStandard(16000, 1);
    ASSERT_TRUE(format);
    // The 8000 here is the capacity. The number of frames in use is set separately after the copy,
    // and both match the sample count.
    auto buffer = platform::PCMBuffer::make(*format, 8000);
    ASSERT_TRUE(buffer);
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    buffer->setFrameLength(8000);
    EXPECT_EQ(manager.transcribeBuffer(*buffer, state_).text, "w7 w8 w9");
}

// Checks the routing decision by itself, with no manager, models or file. The estimated length is
// frames * 16000 / fileRate, compared with a threshold of 480000 samples.
TEST(AsrManagerStreamingThreshold, EstimatesThatAreNotFiniteOrTooLargeGoDiskBacked) {
    struct Case {
        double fileRate;
        std::int64_t frames;
        bool diskBacked;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Worked through: 1440000 frames at 48000 Hz give 480000, which is not over the limit, while
    // 240001 frames at 8000 Hz give 480002, which is. Any comparison with NaN is false, so a bare
    // "greater than" would send the NaN and 0 / 0 rows to memory; the expected answer for them is
    // disk.
    const Case cases[] = {
        {16000.0, 480000, false},                                  // exactly the threshold
        {16000.0, 480001, true},                                   // one sample more
        {48000.0, 1440000, false},                                 // converted down to 480000
        {8000.0, 240001, true},                                    // converted up past it
        {0.0, 1000, true},                                         // a rate of 0: infinite estimate
        {nan, 1000, true},                                         // not a number
        {1e-300, std::numeric_limits<std::int64_t>::max(), true},  // far beyond the integer range
        {0.0, 0, true},                                            // 0 / 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AsrManager::exceedsStreamingThreshold(16000.0, c.fileRate, c.frames, 480000), c.diskBacked)
            << c.fileRate << " Hz, " << c.frames << " frames";
    }
}
