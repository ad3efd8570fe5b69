// The Kokoro manager's phoneme road over a temporary synthesis cache filled from a loopback hub
// that serves the tiny stage bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sonwright/shared/Error.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivManager.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyKokoroStages.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::TinyKokoroRepository;
using testsupport::TinyKokoroStages;
using testsupport::WhatIs;
using Kind = RozuriZivError::Kind;

// Assembles four little-endian bytes. The bytes promote to int, so the top one is cast to unsigned
// before its shift: a value of 0x80 or more shifted by 24 would not fit a signed int. Bytes 80 BB
// 00 00 give 0xBB80, which is 48000. Indexing is unchecked, so `at + 3` must lie inside the
// vector.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
// The shifted bytes are ints of at most 65535, so the narrowing cast loses nothing.
std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
// Skips the 44 header bytes and steps two bytes per mono sample, so sample 2 starts at byte 48.
// The cast to a signed type turns 0x8001 into -32767.
std::int16_t sampleAt(const std::vector<std::uint8_t>& wav, std::size_t index) {
    return static_cast<std::int16_t>(le16(wav, 44 + 2 * index));
}

// The manager is built with the fixture, before SetUp() runs, so each test starts with one that
// has loaded nothing. Being a member of the derived class, it is also destroyed before the members
// of the hub fixture.
class RozuriZivManagerTest : public testsupport::KokoroHubFixture {
protected:
    // initialize() of an English manager also fetches the English front end's files.
    void SetUp() override {
        KokoroHubFixture::SetUp();
        serveFrontEndAssets();
    }

    // Serves "af_bella" as a voice whose every row holds `timbre` then `style`.
    void serveBella(float timbre, float style) {
        // A voice file is 510 rows of 256 floats, 130560 values or 522240 bytes, with no header.
        std::vector<float> values(510 * 256);
        // Columns 0 to 127 of a row are the timbre half and 128 to 255 the style half; `i % 256`
        // is the column.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 256 < 128 ? timbre : style;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the hub is told to serve the folder.
        std::ofstream(hubFiles_.path() / "ANE" / "af_bella.bin", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
        hub_.serveDirectory(hubFiles_.path());
    }

    RozuriZivManager manager_{RozuriZivVariant::english};
};

// No initialize() comes first: the synthesis call has to load the models, vocabulary and voice on
// its own. The bytes are then checked field by field against the WAV layout, and the detailed
// result against the same expected samples.
TEST_F(RozuriZivManagerTest, SpeaksPhonemesAsWavBytesFromANewManager) {
    const auto wav = manager_.synthesizeFromPhonemes("aʃ");

    // "aʃ" is ids 0, 1, 5, 0 with durations 1, 1, 5, 1 at speed 1; two scalars take voice row 1,
    // which holds 1 everywhere in the fixture's "af_heart".
    const auto samples = TinyKokoroStages::samples({0, 1, 5, 0}, {1, 1, 5, 1}, 1, 1);
    // Fatal on purpose, because the reads below index without a bounds check. The eight frames
    // give four samples each, so 32 samples make 64 data bytes and a file of 108.
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out the first eight bytes, the tag and the size field itself: 108 - 8 =
    // 100.
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le16(wav, 20), 1);       // PCM
    EXPECT_EQ(le16(wav, 22), 1);       // one channel
    EXPECT_EQ(le32(wav, 24), 24000u);  // sample rate
    EXPECT_EQ(le32(wav, 28), 48000u);  // byte rate
    EXPECT_EQ(le16(wav, 34), 16);      // bits per sample
    // The data chunk's size counts bytes, not samples, hence the factor of two.
    EXPECT_EQ(le32(wav, 40), 2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The expected value is scaled by 32767 and cut toward zero, not rounded; a writer that
        // rounds would differ by one on some samples.
        EXPECT_EQ(sampleAt(wav, i), static_cast<std::int16_t>(samples[i] * 32767.0f)) << i;
    }

    const auto result = manager_.synthesizeFromPhonemesDetailed("aʃ");
    EXPECT_EQ(result.samples, samples);
    EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 1, 5, 0}));
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{1, 1, 5, 1}));
    // Frames are the sum of the durations, 1 + 1 + 5 + 1.
    EXPECT_EQ(result.acousticFrames, 8);
    // The token count includes the 0 put before and after the phoneme ids.
    EXPECT_EQ(result.encoderTokens, 4);
    EXPECT_EQ(result.phonemes, "aʃ");
    EXPECT_EQ(result.normalizedText, std::nullopt);
    EXPECT_EQ(result.sampleRate, 24000);

    // Speed reaches the model unchanged; scalars the vocabulary lacks are dropped, yet count
    // for the voice row (three scalars: row 2).
    const auto slow = manager_.synthesizeFromPhonemesDetailed("a?b", std::nullopt, 0.5f);
    // The durations below fit id divided by speed with a floor of 1: 1 / 0.5 = 2, 2 / 0.5 = 4, and
    // the enclosing zeros stay at 1.
    EXPECT_EQ(slow.inputIds, (std::vector<std::int32_t>{0, 1, 2, 0}));
    EXPECT_EQ(slow.predictedDurations, (std::vector<std::int32_t>{1, 2, 4, 1}));
    EXPECT_EQ(slow.samples, TinyKokoroStages::samples({0, 1, 2, 0}, {1, 2, 4, 1}, 2, 2));
    // The result keeps the string as the caller gave it, including the scalar that got no id.
    EXPECT_EQ(slow.phonemes, "a?b");
}

// wavData() is static and needs only the samples, so this runs without a hub or a store. Values
// are clamped to -1..1 before scaling, which makes the lowest output -32767 rather than -32768;
// 0.5 becomes 16383.5 and is cut to 16383.
TEST(RozuriZivManagerWavTest, ClipsSamplesToTheSixteenBitRange) {
    RozuriZivSynthesisResult result;
    result.samples = {1.5f, -1.5f, 0.5f, 0.0f};
    const auto wav = RozuriZivManager::wavData(result);
    ASSERT_EQ(wav.size(), 44u + 8u);
    EXPECT_EQ(sampleAt(wav, 0), 32767);
    EXPECT_EQ(sampleAt(wav, 1), -32767);
    EXPECT_EQ(sampleAt(wav, 2), 16383);
    EXPECT_EQ(sampleAt(wav, 3), 0);
}

// Uses no hub fixture, so it keeps to constructors and accessors; a call that loads would leave
// the test's temporary cache out of play. Construction alone must leave a manager unavailable.
TEST(RozuriZivManagerDefaultsTest, EachVariantHasItsDefaultVoice) {
    const struct {
        RozuriZivVariant variant;
        const char* voice;
    } cases[] = {
        {RozuriZivVariant::english, "af_heart"}, {RozuriZivVariant::mandarin, "zf_001"},
        {RozuriZivVariant::japanese, "jf_alpha"}, {RozuriZivVariant::spanish, "ef_dora"},
        {RozuriZivVariant::french, "ff_siwis"},
    };
    for (const auto& c : cases) {
        const RozuriZivManager manager(c.variant);
        EXPECT_EQ(manager.defaultVoice(), c.voice);
        EXPECT_EQ(manager.store()->variant(), c.variant);
        EXPECT_FALSE(manager.isAvailable());
    }
    // A voice passed explicitly wins over the variant's default, and its name is not matched
    // against the variant.
    EXPECT_EQ(RozuriZivManager(RozuriZivVariant::french, "af_bella").defaultVoice(), "af_bella");

    // A store handed in is used as it is; the directory and compute units are then ignored.
    const auto store = std::make_shared<RozuriZivModelStore>(std::nullopt, RozuriZivComputeUnits::cpuOnly(),
                                                             RozuriZivVariant::japanese);
    // The directory and units differ from those of the shared store, so the checks below would
    // notice if the manager built a store of its own.
    const RozuriZivManager sharing(RozuriZivVariant::japanese, std::nullopt, "/nowhere", RozuriZivComputeUnits::allAne(),
                                   store);
    EXPECT_EQ(sharing.store(), store);
    EXPECT_EQ(sharing.store()->computeUnits(), RozuriZivComputeUnits::cpuOnly());
}

// Covers the order in which a voice is chosen: the call's argument first, then the default voice
// in force at that moment.
TEST_F(RozuriZivManagerTest, TheVoiceIsTheCallersOrTheDefault) {
    // Comes before the first use of the voice, because a pack once loaded is served without
    // another request. The two halves get different values so that swapping them would change the
    // samples.
    serveBella(40, 80);
    // "ə" is one scalar but two UTF-8 bytes; counting bytes would pick row 1 instead of row 0.
    const auto heart = TinyKokoroStages::samples({0, 3, 0}, {1, 3, 1}, 0, 0);  // one scalar: row 0
    // The last two arguments are style, then timbre, the reverse of the order serveBella() takes.
    const auto bella = TinyKokoroStages::samples({0, 3, 0}, {1, 3, 1}, 80, 40);
    EXPECT_EQ(manager_.synthesizeFromPhonemesDetailed("ə").samples, heart);
    EXPECT_EQ(manager_.synthesizeFromPhonemesDetailed("ə", "af_bella").samples, bella);

    manager_.setDefaultVoice("af_bella");
    EXPECT_EQ(manager_.defaultVoice(), "af_bella");
    EXPECT_EQ(manager_.synthesizeFromPhonemesDetailed("ə").samples, bella);
    EXPECT_EQ(manager_.synthesizeFromPhonemesDetailed("ə", "af_heart").samples, heart);

    // An unknown name is accepted here and fails at the next synthesis that needs it.
    manager_.setDefaultVoice("af_nobody");
    EXPECT_THAT([&] { manager_.synthesizeFromPhonemes("ə"); },
                ThrowsKind<RozuriZivError>(Kind::voiceNotFound, WhatIs(HasSubstr("'af_nobody'"))));
    // The failed lookup does no lasting harm: a call that names a good voice still works while the
    // default remains unknown.
    EXPECT_EQ(manager_.synthesizeFromPhonemesDetailed("ə", "af_heart").samples, heart);
}

TEST_F(RozuriZivManagerTest, AvailabilityFollowsLoadingAndCleanup) {
    EXPECT_FALSE(manager_.isAvailable());
    manager_.initialize();
    EXPECT_TRUE(manager_.isAvailable());
    // initialize() loads the default voice and no other, which the next line confirms.
    EXPECT_TRUE(log_.contains("Loaded voice pack 'af_heart'"));
    EXPECT_FALSE(log_.contains("Loaded voice pack 'af_bella'"));

    // Changed before the cleanup so that a reset to the constructor's "af_heart" would be seen.
    manager_.setDefaultVoice("af_bella");
    manager_.cleanup();
    EXPECT_FALSE(manager_.isAvailable());
    EXPECT_EQ(manager_.defaultVoice(), "af_bella");  // cleanup keeps the default voice

    // The next synthesis loads everything again.
    const auto wav = manager_.synthesizeFromPhonemes("b");
    // "b" is id 2, so the durations are 1, 2, 1: four frames of four samples at two bytes each, 32
    // bytes after the header.
    EXPECT_EQ(wav.size(), 44u + 2u * 4u * (1 + 2 + 1));
    EXPECT_TRUE(manager_.isAvailable());
}

// Preloading works on a manager that is already loaded too: the second initialize() call still
// fetches the voice it names.
TEST_F(RozuriZivManagerTest, InitializePreloadsTheVoicesAskedFor) {
    manager_.initialize(std::set<std::string>{});
    EXPECT_FALSE(log_.contains("Loaded voice pack 'af_bella'"));

    manager_.initialize(std::set<std::string>{"af_bella"});
    EXPECT_TRUE(log_.contains("Loaded voice pack 'af_bella'"));
    EXPECT_TRUE(fs::exists(englishFolder() / "af_bella.bin"));

    // The first failure ends it; voices loaded before it stay.
    EXPECT_THAT([&] { manager_.initialize(std::set<std::string>{"af_bella", "zz_missing"}); },
                ThrowsKind<RozuriZivError>(Kind::voiceNotFound));
    // Counted after the failed call, so equality shows that the voice is still held by the store
    // and needs no download.
    const auto requests = server_.requests().size();
    manager_.synthesizeFromPhonemes("a", "af_bella");
    EXPECT_EQ(server_.requests().size(), requests);
}

// The version comes from an injected function, which lets the test pose as releases it does not
// run on.
TEST_F(RozuriZivManagerTest, WarnsOnSystemReleasesWithTheKnownLibraryFault) {
    // The cases box in the range: major 26 with minor 4 or 5 warns whatever the patch number,
    // while 26.3.9 and 26.6.0 on either side, 25.4 and an unknown version do not.
    const struct {
        std::optional<RozuriZivOperatingSystemVersion> version;
        bool warns;
    } cases[] = {
        {RozuriZivOperatingSystemVersion{26, 4, 0}, true},  {RozuriZivOperatingSystemVersion{26, 5, 2}, true},
        {RozuriZivOperatingSystemVersion{26, 3, 9}, false}, {RozuriZivOperatingSystemVersion{26, 6, 0}, false},
        {RozuriZivOperatingSystemVersion{25, 4, 0}, false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Cleared for each case, since the count below takes in every warning logged.
        log_.clear();
        // The function reads `c` by reference, which holds because the manager dies at the end of
        // the same iteration.
        RozuriZivManager manager(RozuriZivVariant::english, std::nullopt, std::nullopt,
                                 RozuriZivComputeUnits::cpuOnly(), nullptr, [&] { return c.version; });
        manager.initialize();
        // Called twice to show that the warning comes with each initialize() rather than once per
        // manager, hence the expected count of two.
        manager.initialize();
        EXPECT_EQ(log_.warnings().size(), c.warns ? 2u : 0u);
        if (c.warns) {
            EXPECT_TRUE(log_.contains("This OS build has a known Apple BNNS bug", "RozuriZivManager"));
        }
        // The warning is advice only; loading goes ahead on an affected release.
        EXPECT_TRUE(manager.isAvailable());
    }
    EXPECT_EQ(RozuriZivManager::operatingSystemVersion(), std::nullopt);
}

TEST_F(RozuriZivManagerTest, BadInputFailsByNameAndLosesNothing) {
    // Everything needed is downloaded first, so a later change in the listing can only come from
    // one of the failing calls.
    manager_.initialize();
    const auto before = listing(cacheRoot());

    // 510 phoneme ids is the limit; adding "b" makes 511, the count the error must carry.
    const std::string longest(510, 'a');
    EXPECT_THAT([&] { manager_.synthesizeFromPhonemes(longest + "b"); },
                ThrowsKind<RozuriZivError>(Kind::phonemeSequenceTooLong, ErrorProperty(&RozuriZivError::count, 511)));
    EXPECT_THAT([&] { manager_.synthesizeFromPhonemes("a", "zz_unknown"); },
                ThrowsKind<RozuriZivError>(Kind::voiceNotFound));
    // A malformed name fails with a different kind than a well-formed name that the hub does not
    // have.
    EXPECT_THAT([&] { manager_.synthesizeFromPhonemes("a", "?!"); },
                ThrowsKind<RozuriZivError>(Kind::downloadFailed, WhatIs(HasSubstr("Invalid voice name: ?!"))));

    std::stop_source stop;
    // Stopped before the call starts, so the cancellation does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(manager_.synthesizeFromPhonemes("a", std::nullopt, 1.0f, stop.get_token()), CancellationError);

    // Nothing of the cache changed, and the loaded store still serves the longest string.
    EXPECT_EQ(listing(cacheRoot()), before);
    EXPECT_TRUE(manager_.isAvailable());
    const auto result = manager_.synthesizeFromPhonemesDetailed(longest);
    // 510 ids plus the two enclosing zeros. Each "a" lasts one frame, as do the zeros, so the
    // frame count is 512 as well.
    EXPECT_EQ(result.encoderTokens, 512);
    EXPECT_EQ(result.acousticFrames, 512);
}

// `manager_` is first used inside the threads, so they compete over the initial load as well as
// over synthesis. The expected values come from a separate manager used by one thread.
TEST_F(RozuriZivManagerTest, ThreadsSynthesizingAtOnceGetTheSerialResults) {
    serveBella(4, 8);
    const std::vector<std::string> phonemes{"a", "ʃəb", "ˈaa", "bbbb", "əʃ", "a?ʃ"};
    std::vector<std::vector<float>> serial;
    {
        RozuriZivManager reference(RozuriZivVariant::english);
        for (std::size_t i = 0; i < phonemes.size(); ++i) {
            serial.push_back(
                reference.synthesizeFromPhonemesDetailed(phonemes[i], i % 2 ? "af_bella" : "af_heart", 1.0f + i % 3)
                    .samples);
        }
    }
    // Sized up front and never resized while threads run: each of the 18 jobs writes its own
    // element, so no lock is needed. Job 13 repeats input 1.
    std::vector<std::vector<float>> parallel(phonemes.size() * 3);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < parallel.size(); ++k) {
        // `k` is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the joins.
        threads.emplace_back([&, k] {
            const auto i = k % phonemes.size();
            parallel[k] = manager_
                              .synthesizeFromPhonemesDetailed(phonemes[i], i % 2 ? "af_bella" : "af_heart",
                                                              1.0f + static_cast<float>(i % 3))
                              .samples;
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t k = 0; k < parallel.size(); ++k) EXPECT_EQ(parallel[k], serial[k % phonemes.size()]) << k;
}

}  // namespace
}  // namespace sonwright
