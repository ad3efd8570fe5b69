/*
 * Drives complete boosting sessions over a tiny character-level CTC model, from a vocabulary and a
 * scripted utterance to corrected text, detected terms and log messages. The fixture first writes
 * the model into a temporary data folder and swaps in a log sink that keeps entries in memory; a
 * test then builds a session and passes it utterances through the rescore helper. An utterance is
 * a list of pairs, the word as written and the piece as spoken, so the transcript can disagree
 * with the audio. The last test needs no model, since it calls static functions.
 */
#include "sonwright/asr/parakeet/vocabulary/VocabularyBoostingSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/TinyCtcBundles.hpp"
#include "platform/LogSink.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::CustomVocabularyContext;
using sonwright::CustomVocabularyTerm;
using sonwright::VocabularyBoostingSession;
using sonwright::VocabularyRescorer;
using testsupport::TinyCtcBundles;
using Said = std::vector<std::pair<std::string, std::string>>;
using testsupport::ThrowsKind;

namespace {

// A session over the tiny character model, written where the library looks for it.
class VocabularyBoostingSessionTest : public ::testing::Test {
protected:
    // The model files have to be on disk before session() loads them, and the sink has to be in
    // place before a session is built, because some tests look for messages logged during
    // construction.
    void SetUp() override {
        // The folder lies below the directory that environment_ sets as XDG_DATA_HOME, so a lookup
        // through that variable and the explicit load in session() reach the same files.
        folder_ = directory_.path() / "Sonwright" / "Models" / "parakeet-ctc-110m-coreml";
        TinyCtcBundles::writeCharacterModel(folder_);
        sink_ = std::make_shared<platform::MemoryLogSink>();
        previousSink_ = platform::LogSink::exchange(sink_);
    }
    // The log sink is shared state reached through a static call, so the earlier one goes back in
    // to keep later tests from logging into this fixture's memory.
    void TearDown() override { platform::LogSink::exchange(previousSink_); }

    // Loads the models from disk on every call, so a test can alter folder_ first and see the
    // effect. Without a config the session is left to choose its own.
    VocabularyBoostingSession session(const CustomVocabularyContext& vocabulary,
                                      std::optional<VocabularyRescorer::Config> config = std::nullopt) {
        auto models = sonwright::CtcModels::load(folder_, sonwright::CtcModelVariant::ctc110m, sonwright::CtcModelHub::local());
        return VocabularyBoostingSession(vocabulary, std::move(models), config);
    }

    // Terms are built from text alone and carry no CTC token ids, which leaves the tokenizing to
    // the session.
    static CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts) {
        CustomVocabularyContext vocabulary;
        for (const auto& text : texts) vocabulary.terms.emplace_back(text);
        return vocabulary;
    }

    // Text and timings come from the written words, while the samples are made from the frame
    // tokens of the spoken pieces. This split lets a case write "author" over audio that says
    // "arthur".
    static std::optional<VocabularyRescorer::RescoreOutput> rescore(const VocabularyBoostingSession& session, const Said& said) {
        const auto utterance = TinyCtcBundles::characterUtterance(said);
        return session.rescore(utterance.text, utterance.tokenTimings, TinyCtcBundles::characterSamples(utterance.frameTokens));
    }

    // Compares whole messages, not fragments, so a changed word or a different count makes the
    // check fail.
    bool logged(const std::string& message) const {
        const auto entries = sink_->entries();
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == message; });
    }

    testsupport::TemporaryDirectory directory_;
    // Has to be declared after directory_, whose path its initializer reads; members are
    // initialized in declaration order. Destruction runs in reverse, so the variable is released
    // before the directory goes.
    testsupport::ScopedEnvironment environment_{{"XDG_DATA_HOME", directory_.path().string()}};
    std::filesystem::path folder_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::LogSink> previousSink_;
};

}  // namespace

// One session serves the four cases in turn, so a result that leaked from one utterance into the
// next would show up. "Kestrel" is in the vocabulary but is not spoken, and must stay out of the
// detected terms.
TEST_F(VocabularyBoostingSessionTest, WorkedExamplesEndToEnd) {
    const auto boosting = session(vocabularyOf({"Thornbury", "Blackberrywood", "Port Arthur", "Siobhan", "Kestrel"}));
    struct Case {
        const char* name;
        Said said;
        std::string expected;
        std::vector<std::string> detected;
    };
    // A spoken piece without a leading space runs on from the one before it: " thorn" and "bury"
    // sound as one word although the transcript has two. "shivawn" is a different matter, written
    // quite unlike "Siobhan" while the audio spells the name.
    const std::vector<Case> cases{
        {"place name split in two", {{"we", " we"}, {"drove", " drove"}, {"to", " to"}, {"thorn", " thorn"}, {"bury", "bury"},
                                     {"today", " today"}},
         "we drove to Thornbury today", {"Thornbury"}},
        {"three-word compound", {{"in", " in"}, {"black", " black"}, {"berry", "berry"}, {"wood", "wood"}},
         "in Blackberrywood", {"Blackberrywood"}},
        {"multi-word term", {{"sail", " sail"}, {"to", " to"}, {"port", " port"}, {"author", " arthur"}},
         "sail to Port Arthur", {"Port Arthur"}},
        {"rescued by the spotter", {{"ask", " ask"}, {"shivawn", " siobhan"}, {"now", " now"}}, "ask Siobhan now",
         {"Siobhan"}},
    };
    for (const auto& c : cases) {
        const auto output = rescore(boosting, c.said);
        ASSERT_TRUE(output.has_value()) << c.name;
        EXPECT_EQ(output->text, c.expected) << c.name;
        EXPECT_TRUE(output->wasModified) << c.name;
        // Joining several written words counts as a single replacement, even when three become
        // one.
        EXPECT_EQ(output->replacements.size(), 1U) << c.name;
        EXPECT_EQ(output->detectedTerms, c.detected) << c.name;
    }
    // The sink has gathered messages from the four cases together, so this line shows that the
    // count was logged at least once. The next check is tied to the first case by its words.
    EXPECT_TRUE(logged("Vocabulary rescoring applied 1 replacement(s)"));
    EXPECT_TRUE(logged("  'thorn bury' \u2192 'Thornbury'"));
}

// "thornberry" is close to "Thornbury" in spelling, but here it is also what the audio says, so
// the acoustic comparison has to overrule the resemblance.
TEST_F(VocabularyBoostingSessionTest, NearWordTheAudioSupportsIsKept) {
    const auto boosting = session(vocabularyOf({"Thornbury", "Kestrel"}));
    // No replacement and nothing heard: no output at all.
    EXPECT_FALSE(rescore(boosting, {{"to", " to"}, {"thornberry", " thornberry"}}).has_value());
    // Nothing replaced, but a term was heard: the text comes back unchanged with the term.
    const auto output = rescore(boosting, {{"a", " a"}, {"kestrel", " kestrel"}, {"near", " near"},
                                           {"thornberry", " thornberry"}});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "a kestrel near thornberry");
    EXPECT_FALSE(output->wasModified);
    EXPECT_TRUE(output->replacements.empty());
    // The detected term takes its capital from the vocabulary while the text keeps the lower-case
    // "kestrel": hearing a term does not by itself rewrite the transcript.
    EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Kestrel"});
}

TEST_F(VocabularyBoostingSessionTest, MissingInputsGiveNoOutput) {
    const auto boosting = session(vocabularyOf({"Thornbury"}));
    const auto utterance = TinyCtcBundles::characterUtterance({{"thorn", " thorn"}, {"bury", "bury"}});
    // Discards what construction logged, so the last check covers the two rescoring calls alone.
    sink_->clear();
    // Each call leaves out one input and keeps the others valid, first the timings and then the
    // samples, so neither check can hide behind the other.
    EXPECT_FALSE(boosting.rescore(utterance.text, {}, TinyCtcBundles::characterSamples(utterance.frameTokens)).has_value());
    EXPECT_FALSE(boosting.rescore(utterance.text, utterance.tokenTimings, {}).has_value());
    EXPECT_TRUE(sink_->entries().empty());
}

TEST_F(VocabularyBoostingSessionTest, TermsWithoutCtcIdsAreTokenized) {
    CustomVocabularyContext vocabulary = vocabularyOf({"Thornbury", "Kestrel"});
    // The ids 9, 9 do not spell "Osprey" in this model, so tokenizing the term again would be
    // noticed. Placing it between the other two also checks that terms keep their order when just
    // some of them need ids.
    vocabulary.terms.insert(vocabulary.terms.begin() + 1,
                            CustomVocabularyTerm("Osprey", 2.0F, std::nullopt, std::nullopt, std::vector<std::int64_t>{9, 9}));
    vocabulary.minSimilarity = 0.7F;
    const auto boosting = session(vocabulary);
    EXPECT_TRUE(logged("Tokenized 2 vocabulary term(s) with the CTC tokenizer"));
    ASSERT_EQ(boosting.vocabulary().terms.size(), 3U);
    EXPECT_EQ(boosting.vocabulary().terms[0].text(), "Thornbury");
    // Nine letters give ten ids: a leading 0, then each letter's place in the alphabet, from t =
    // 20 to y = 25. The capital T gets the same id as a small one.
    EXPECT_EQ(boosting.vocabulary().terms[0].ctcTokenIds(), (std::vector<std::int64_t>{0, 20, 8, 15, 18, 14, 2, 21, 18, 25}));
    EXPECT_EQ(boosting.vocabulary().terms[1].ctcTokenIds(), (std::vector<std::int64_t>{9, 9}));
    EXPECT_EQ(boosting.vocabulary().terms[1].weight(), 2.0F);
    EXPECT_EQ(boosting.vocabulary().minSimilarity, 0.7F);
    EXPECT_EQ(boosting.spotter().blankId(), TinyCtcBundles::characterBlankId);
    EXPECT_EQ(boosting.vocabSizeConfig(), (sonwright::VocabSizeConfig{0.5F, 4.5F}));
    EXPECT_FALSE(boosting.rescorer().useBKTree());
}

// An empty vocabulary is a warning, not a construction error. The utterance is one that yields
// "Thornbury" when that term is present, so the missing result comes from the vocabulary and not
// from the audio.
TEST_F(VocabularyBoostingSessionTest, EmptyVocabularyWarnsAndFindsNothing) {
    const auto boosting = session(CustomVocabularyContext{});
    EXPECT_TRUE(logged("Vocabulary boosting configured with no usable terms; rescoring will be a no-op"));
    EXPECT_FALSE(rescore(boosting, {{"thorn", " thorn"}, {"bury", "bury"}}).has_value());
}

TEST_F(VocabularyBoostingSessionTest, MissingTokenizerFailsConstruction) {
    // Has to happen before session() is called, since the fixture has already written a complete
    // model.
    std::filesystem::remove(folder_ / "tokenizer.json");
    EXPECT_THAT([&] { session(vocabularyOf({"Thornbury"})); },
                ThrowsKind<sonwright::CtcTokenizer::Error>(sonwright::CtcTokenizer::Error::Kind::tokenizerNotFound));
}

TEST_F(VocabularyBoostingSessionTest, DetectedTermsAreListedOnceInTimeOrder) {
    // The vocabulary names Kestrel first and twice, differing in case, while the audio says osprey
    // first. The result must therefore follow time instead of list order, and fold the two
    // spellings into the first one.
    const auto boosting = session(vocabularyOf({"Kestrel", "kestrel", "Osprey"}));
    const auto output = rescore(boosting, {{"osprey", " osprey"}, {"and", " and"}, {"kestrel", " kestrel"}});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Osprey", "Kestrel"}));
}

TEST(VocabularyBoostingSession, ThresholdsAndPresets) {
    // The larger of the configured and the vocabulary's threshold wins: with eleven terms 0.52 is
    // lifted to 0.55, while 0.7 stands.
    CustomVocabularyContext vocabulary;
    vocabulary.minSimilarity = 0.52F;
    EXPECT_EQ(VocabularyBoostingSession::effectiveMinSimilarity(sonwright::ContextBiasingConstants::rescorerConfig(11), vocabulary),
              0.55F);
    vocabulary.minSimilarity = 0.7F;
    EXPECT_EQ(VocabularyBoostingSession::effectiveMinSimilarity(sonwright::ContextBiasingConstants::rescorerConfig(11), vocabulary),
              0.7F);
    // A similarity cannot usefully exceed 1, so 40 is cut down to 1.0.
    vocabulary.minSimilarity = 40.0F;
    EXPECT_EQ(VocabularyBoostingSession::effectiveMinSimilarity(sonwright::ContextBiasingConstants::rescorerConfig(3), vocabulary),
              1.0F);
    // NaN compares false with everything, so a plain maximum could let it through. The result has
    // to fall back to the value for three terms, 0.5.
    vocabulary.minSimilarity = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(VocabularyBoostingSession::effectiveMinSimilarity(sonwright::ContextBiasingConstants::rescorerConfig(3), vocabulary),
              0.5F);

    const auto& preset = VocabularyBoostingSession::itnDefaultConfig();
    EXPECT_EQ(preset.spotterRescueMinSimilarity, 0.3F);
    EXPECT_EQ(preset.spotterRescueMultiWordMinSimilarity, 0.5F);
    EXPECT_TRUE(preset.useAdaptiveThresholds);
    EXPECT_EQ(preset.referenceTokenCount, 3);
    // Equal addresses show that repeated calls hand out one shared object, not a fresh copy.
    EXPECT_EQ(&preset, &VocabularyBoostingSession::itnDefaultConfig());
}
