// The Supertonic-3 manager on a tiny repository in a folder of the test's own: lifecycle,
// chunk length per language, the silence between chunks, bad input, and chunks too long for
// the model's text input split further instead of cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>

#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Manager.hpp"
#include "sonwright/tts/supertonic3/Supertonic3TextChunker.hpp"
#include "sonwright/tts/supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinySupertonic3Bundles.hpp"
#include "support/TinySupertonic3Style.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = Supertonic3Error::Kind;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinySupertonic3Bundles;
using testsupport::tinyStyle;
using testsupport::WhatIs;

// Counts Unicode scalars in UTF-8 by skipping continuation bytes, those of the form 10xxxxxx. "한"
// is three bytes of which one is a lead byte, so it counts as 1. The text must be valid UTF-8.
std::int64_t scalars(const std::string& text) {
    std::int64_t count = 0;
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
    return count;
}
// The length after preprocessing is what has to fit the model's text input. It can be well above
// the raw count, since Hangul syllables are decomposed.
std::int64_t processedScalars(const std::string& text, const std::string& language) {
    return scalars(Supertonic3UnicodeProcessor::preprocess(text, language));
}


// Three sentences of 31 characters: a chunk each at 57, the first two together at 70.
const std::string threeSentences = "The cat sat down on a red mat. The dog ran off to a big park. A bird sang high in a tall oak.";

class Supertonic3ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // At 3,072 samples per frame the vocoder gives at least as much audio as the duration asks
        // for. A chunk of 0.05 s gets one frame, which is cut to 2,205 samples, so sample counts
        // follow the durations exactly.
        TinySupertonic3Bundles::writeRepository(repository(), {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"}, 3072);
    }
    fs::path repository() const { return root_.path() / "supertonic-3"; }
    // Each call loads a new manager from the files SetUp wrote, so a test shares no manager state
    // with another.
    std::unique_ptr<Supertonic3Manager> ready() {
        auto manager = std::make_unique<Supertonic3Manager>(root_.path(), coreml::MLComputeUnits::all,
                                                            Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
        manager->initialize();
        return manager;
    }

    testsupport::TemporaryDirectory root_;
    testsupport::LogCapture log_;
};

TEST_F(Supertonic3ManagerTest, LifecycleFollowsInitializeAndCleanup) {
    Supertonic3Manager manager(root_.path(), coreml::MLComputeUnits::cpuAndNeuralEngine,
                               Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT([&] { manager.synthesize("Hi.", "en", tinyStyle(0.1F)); },
                ThrowsKind<Supertonic3Error>(Kind::notInitialized,
                                             WhatIs("Supertonic3 manager has not been initialized. Call initialize() first.")));
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(log_.contains("Supertonic-3 ready (compute units: cpuAndNeuralEngine)"));
    manager.initialize();  // ready already: nothing happens
    // The speed is left at its default, which the expected values show to be 1.05: 0.1 ÷ 1.05 =
    // 0.0952 s, and at 44,100 Hz that is 4,200 samples.
    const auto one = manager.synthesize("Hi.", "en", tinyStyle(0.1F));
    EXPECT_EQ(one.samples.size(), 4200U);  // one chunk of 0.1 ÷ 1.05 s: its samples, no silence
    EXPECT_NEAR(one.duration, 0.1F / 1.05F, 1e-6);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT([&] { manager.synthesize("Hi.", "en", tinyStyle(0.1F)); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));
    // Cleanup is not final: the same object can load its models again.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3ManagerTest, ABadIndexerLeavesTheManagerUninitialized) {
    // An array with a string among the numbers, an object in place of an array, and JSON that
    // breaks off. Each must end in the same error kind.
    for (const std::string bad : {"[1, \"two\"]", "{}", "["}) {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before initialize() reads it.
        std::ofstream(repository() / "unicode_indexer.json") << bad;
        Supertonic3Manager manager(root_.path(), coreml::MLComputeUnits::all,
                                   Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
        EXPECT_THAT([&] { manager.initialize(); },
                    ThrowsKind<Supertonic3Error>(Kind::unicodeIndexerLoadFailed,
                                                 WhatIs(testing::StartsWith("Supertonic3 unicode_indexer.json load failed: "))))
            << bad;
        EXPECT_FALSE(manager.isAvailable());
    }
    // The last text written was "[", so reading that byte back shows that the failed load neither
    // deleted nor replaced the file.
    EXPECT_EQ(std::ifstream(repository() / "unicode_indexer.json").get(), '[');  // left as it was
}

TEST_F(Supertonic3ManagerTest, KoreanAndJapaneseChunkAt57AndEveryOtherCodeAt70) {
    // These two checks are the premise of the test. The first two sentences joined by a space take
    // 61 characters, over 57 but within 70, so the number of chunks tells which limit the manager
    // used.
    ASSERT_EQ(Supertonic3TextChunker::chunk(threeSentences, 57).size(), 3U);
    ASSERT_EQ(Supertonic3TextChunker::chunk(threeSentences, 70).size(), 2U);
    const auto manager = ready();
    // 0.05 s per chunk, 0.05 s of silence per gap: chunks n give 0.1 n − 0.05.
    const auto chunks = [&](const std::string& language) {
        const auto spoken = manager->synthesize(threeSentences, language, tinyStyle(0.05F), 1, 1.0F, 0.05F);
        // Three chunks last 3 × 0.05 + 2 × 0.05 = 0.25 s, and (0.25 + 0.05) ÷ 0.1 = 3. Two chunks
        // last 0.15 s and give 2. Rounding takes up the float error.
        return static_cast<int>(std::lround((spoken.duration + 0.05F) / 0.1F));
    };
    EXPECT_EQ(chunks("ja"), 3);
    EXPECT_EQ(chunks("ko"), 3);
    for (const std::string language : {"en", "sv", "na", "vi"}) EXPECT_EQ(chunks(language), 2) << language;
    // Language codes are matched with their case, so "JA" is refused and does not fall back to the
    // limit of 70.
    EXPECT_THAT([&] { manager->synthesize(threeSentences, "JA", tinyStyle(0.05F)); },
                ThrowsKind<Supertonic3Error>(Kind::unsupportedLanguage, WhatIs(HasSubstr("'JA'"))));
    EXPECT_THAT([&] { manager->synthesize(" \n\n ", "en", tinyStyle(0.05F)); }, ThrowsKind<Supertonic3Error>(Kind::emptyText));
}

TEST_F(Supertonic3ManagerTest, ChunksAreJoinedBySilence) {
    const auto manager = ready();
    const auto joined = manager->synthesize(threeSentences, "ja", tinyStyle(0.05F), 2, 1.0F, 0.05F);
    // Three chunks and the two gaps between them, each 0.05 s × 44,100 = 2,205 samples. Nothing
    // follows the last chunk.
    ASSERT_EQ(joined.samples.size(), 5U * 2205);
    EXPECT_NEAR(joined.duration, 0.15F + 0.10F, 1e-6);
    for (std::size_t run = 0; run < 5; ++run) {
        const auto begin = joined.samples.begin() + static_cast<std::ptrdiff_t>(run * 2205);
        // A silent run must consist of exact zeros and a spoken one must have none, so a boundary
        // that is off by a single sample shows up.
        const auto zeros = std::count(begin, begin + 2205, 0.0F);
        EXPECT_EQ(zeros, run % 2 == 1 ? 2205 : 0) << "run " << run;  // chunk, silence, chunk, silence, chunk
    }

    // A silence of zero or less puts no samples between the chunks, which leaves 3 × 2,205. The
    // duration still adds the value for both gaps.
    for (const float silence : {0.0F, -0.5F}) {
        const auto direct = manager->synthesize(threeSentences, "ja", tinyStyle(0.05F), 2, 1.0F, silence);
        EXPECT_EQ(direct.samples.size(), 3U * 2205);
        EXPECT_NEAR(direct.duration, 0.15F + 2 * silence, 1e-6);
    }
    // No sample count can be derived from infinity or NaN, so these are refused with an error that
    // names the silence.
    for (const float silence : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THAT([&] { manager->synthesize(threeSentences, "ja", tinyStyle(0.05F), 2, 1.0F, silence); },
                    ThrowsKind<Supertonic3Error>(Kind::inferenceFailed, WhatIs(HasSubstr("silence"))));
    }
    EXPECT_THAT([&] { manager->synthesize("Hi.", "en", tinyStyle(0.05F), -2); },
                ThrowsKind<Supertonic3Error>(Kind::inferenceFailed, WhatIs(HasSubstr("-2"))));
    EXPECT_TRUE(manager->isAvailable());  // a refused call changes nothing
}

TEST_F(Supertonic3ManagerTest, AKoreanChunkIsSpokenWhole) {
    // 57 characters of Hangul decompose to far more than 128 scalars; 0.01 s per scalar the
    // model sees shows that none was cut off.
    std::string korean;
    while (scalars(korean) < 57) korean += scalars(korean) % 6 == 5 ? " " : "한";
    // The chunker's limit counts characters before decomposition, so this text passes as one chunk
    // although the model's input cannot hold it. The manager has to split it further.
    ASSERT_EQ(Supertonic3TextChunker::chunk(korean, 57).size(), 1U);
    const auto whole = processedScalars(korean, "ko");
    ASSERT_GT(whole, 128);
    // The base duration and the silence are both zero, so the duration comes from the scalars the
    // model saw and nothing else.
    const auto spoken = ready()->synthesize(korean, "ko", tinyStyle(0.0F, 0.01F), 1, 1.0F, 0.0F);
    // Text cut at 128 scalars would last about 1.28 s, below the 1.53 s or more expected here. The
    // check is a lower bound because each piece is preprocessed by itself and may gain scalars
    // that the whole text has once.
    EXPECT_GE(spoken.duration, 0.01F * static_cast<float>(whole) - 1e-4F);
}

TEST(Supertonic3TextChunkerSplitTest, PiecesFitTheModelInputAndKeepEveryCharacter) {
    // Puts the separator between pieces, so a comparison with the input finds any lost, repeated
    // or reordered character.
    const auto join = [](const std::vector<std::string>& pieces, const std::string& separator) {
        std::string text;
        for (const auto& piece : pieces) text += (text.empty() ? "" : separator) + piece;
        return text;
    };
    // Fits already: unchanged.
    EXPECT_EQ(Supertonic3TextChunker::splitToFit("Hello world", "en", 128), std::vector<std::string>{"Hello world"});

    std::string syllables;
    // Eight spaces and 49 syllables decompose to 49 × 3 + 8 = 155 scalars, so a limit of 40 needs
    // several pieces.
    for (int i = 0; i < 57; ++i) syllables += i % 7 == 6 ? " " : "각";  // three scalars each
    std::string accents;
    for (int i = 0; i < 70; ++i) accents += "e\xCC\x81";  // e and a combining acute: one cluster
    struct Case {
        std::string text;
        std::string language;
        std::string separator;  // how the pieces join back to the text
    };
    // The separator records where a split may fall. The Korean text breaks at its spaces, which
    // are dropped, while the two texts without spaces break between characters and lose nothing.
    const std::vector<Case> cases = {
        {syllables, "ko", " "},
        {std::string(60, 'x'), "en", ""},
        {accents, "fr", ""},
    };
    for (const auto& [text, language, separator] : cases) {
        const auto pieces = Supertonic3TextChunker::splitToFit(text, language, 40);
        EXPECT_GT(pieces.size(), 1U) << text;
        for (const auto& piece : pieces) {
            // The limit applies to the piece after preprocessing, so whatever that step adds has
            // to fit within the 40 as well.
            EXPECT_LE(processedScalars(piece, language), 40) << piece;
            // The bytes CC 81 are the combining acute. At the start of a piece they would mean
            // that the accent was parted from its "e".
            EXPECT_NE(piece.substr(0, 2), "\xCC\x81") << "a piece starts inside a cluster";
        }
        EXPECT_EQ(join(pieces, separator), text);
    }
}

}  // namespace
}  // namespace sonwright
