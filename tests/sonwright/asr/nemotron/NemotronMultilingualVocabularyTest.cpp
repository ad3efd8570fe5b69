// The recogniser's custom vocabulary on the tiny models ("▁w0" … "▁w4", tags 5 to 7, the
// blank 8): when the bias is built or left off, loading a logits step for it, and the token a
// step's logits give with it.
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "MultilingualManagerInspection.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualTokenizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/StderrCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::LogCapture;
using testsupport::TinyNemotronMultilingualOptions;
using Manager = StreamingNemotronMultilingualAsrManager;
using Level = platform::LogType;
using testing_inspection::fieldsOf;

// Each test loads tiny models from a folder written on the spot, with the step models it names,
// because those decide whether a bias can be used.
class NemotronMultilingualVocabularyTest : public ::testing::Test {
protected:
    void load(Manager& manager, std::set<std::string> stepModels, bool packages = false) {
        TinyNemotronMultilingualOptions options;
        options.stepModels = std::move(stepModels);
        options.packages = packages;
        // Every load gets a numbered folder of its own, so step models written for an earlier load
        // cannot be picked up by a later one.
        const fs::path folder = directory_.path() / std::to_string(folders_++);
        testsupport::TinyNemotronMultilingualBundles::write(folder, options);
        manager.loadModels(folder);
    }

    testsupport::ScopedEnvironment environment_;
    testsupport::TemporaryDirectory directory_;
    int folders_ = 0;
};

TEST_F(NemotronMultilingualVocabularyTest, TheBiasIsBuiltWhenATermIsUsableAndALogitsStepExists) {
    Manager manager;
    load(manager, {"decoder", "joint"});
    // The capture starts after the load, so the lists below hold just what setCustomVocabulary()
    // logs.
    LogCapture log;
    manager.setCustomVocabulary({CustomVocabularyTerm("w1w2", 10.0f), CustomVocabularyTerm("xyz")});
    EXPECT_TRUE(manager.vocabularyBiasPrefersLogits());
    // The weight 10 exceeds the limit of 6 and is replaced by 4.5. The count is one because "xyz"
    // carries no weight of its own.
    EXPECT_THAT(log.warnings(), ElementsAre(HasSubstr("Custom vocabulary: 1 term(s) with weight > 6.0 use the 4.5")));

    log.clear();
    // A weight of 0 leaves no usable term. The call also takes away the bias built by the previous
    // one.
    manager.setCustomVocabulary({CustomVocabularyTerm("w1w2", 0.0f)});
    EXPECT_FALSE(manager.vocabularyBiasPrefersLogits());
    EXPECT_THAT(log.warnings(), ElementsAre("Custom vocabulary: no usable terms after length/weight guards"));

    log.clear();
    // An empty list turns the vocabulary off on purpose and is silent, whereas a list whose terms
    // are all unusable gives a warning.
    manager.setCustomVocabulary({});
    EXPECT_EQ(fieldsOf(manager).vocabularyBias, nullptr);
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(NemotronMultilingualVocabularyTest, OnlyTheArgmaxStepLoadsDecoderJointOrLeavesTheBiasOff) {
    {
        Manager manager;
        load(manager, {"decoder_joint_argmax"});
        LogCapture log;
        manager.setCustomVocabulary({CustomVocabularyTerm("w1w2")});
        // The arg-max step hands back a token already chosen, which leaves no logits to add a
        // bonus to, so the terms are reported as an error and no bias is kept.
        EXPECT_EQ(fieldsOf(manager).vocabularyBias, nullptr);
        EXPECT_THAT(log.messages(Level::error),
                    ElementsAre(HasSubstr("Custom vocabulary requires a logits-producing step decoder")));
    }
    Manager manager;
    manager.setCustomVocabulary({CustomVocabularyTerm("w1w2")});  // before loading: kept for the load
    // Here the capture comes before the load, because the kept terms take effect during it.
    LogCapture log;
    load(manager, {"decoder_joint_argmax", "decoder_joint"}, /*packages=*/true);
    const auto& f = fieldsOf(manager);
    ASSERT_NE(f.models.decoderJoint, nullptr) << "compiled and loaded for the vocabulary";
    // The bias may exist only together with the step loaded above, since it works on that step's
    // logits.
    EXPECT_NE(f.vocabularyBias, nullptr);
    EXPECT_TRUE(f.models.decoderJointPredictionOptions.has_value());
    EXPECT_TRUE(log.contains("Loaded decoder_joint for custom vocabulary"));
    EXPECT_TRUE(log.contains("Custom vocabulary active: preferring the logits-producing step decoder"));
}

TEST_F(NemotronMultilingualVocabularyTest, ACandidateWinsOnlyWhenItsBonusLiftsItStrictlyAbove) {
    Manager manager;
    load(manager, {"decoder", "joint"});
    manager.setCustomVocabulary({CustomVocabularyTerm("w1w2")});  // "▁w1" starts it, bonus 4.5
    auto& f = fieldsOf(manager);
    f.biasLogEnabled = true;
    struct Case {
        float blank;
        float w1;
        std::int64_t chosen;
        std::string line;
    };
    // The bonus lifts 5.6 to 10.1, above the blank's 10, so "▁w1" wins, and the log shows the
    // logit without the bonus. With 5.5 the sum is exactly 10 and the blank stays. A NaN compares
    // false with everything and can never win.
    const std::vector<Case> cases{
        {10.0f, 5.6f, 1, "bias-flip: '<blank>'(10) -> '\u2581w1'(5.6)\n"},
        {10.0f, 5.5f, 8, ""},  // a tie keeps the arg-max
        {10.0f, std::nanf(""), 8, ""},
    };
    for (const auto& [blank, w1, chosen, line] : cases) {
        // Nine values cover the ids 0 to 8. The remaining zeros stay far below the blank even with
        // a bonus of 4.5.
        std::vector<double> values(9, 0.0);
        values[8] = blank;
        values[1] = w1;
        const auto logits = testsupport::arrayOf({1, 1, 1, 9}, values);
        // A new capture in each pass keeps one case's log line out of the next comparison.
        testsupport::StderrCapture stderrCapture;
        EXPECT_EQ(manager.selectToken(*logits), chosen) << w1;
        EXPECT_EQ(stderrCapture.text(), line) << w1;
    }
    // Observed pieces move the match on; reset() starts it again.
    f.vocabularyBias->observe(1);
    EXPECT_FALSE(f.vocabularyBias->tail().empty());
    manager.reset();
    // The same bias object is still in place after the reset; just its match state is cleared.
    EXPECT_TRUE(f.vocabularyBias->tail().empty());
    manager.setCustomVocabulary({});
    // These are the logits of the first case above, which gave token 1 with the bias.
    const auto plain = testsupport::arrayOf({1, 1, 1, 9}, {0, 5.6, 0, 0, 0, 0, 0, 0, 10});
    EXPECT_EQ(manager.selectToken(*plain), 8) << "no bias: the arg-max";
}

TEST_F(NemotronMultilingualVocabularyTest, EmittedTokensAreTimedOnTheirFrameExceptLanguageTags) {
    Manager manager;
    load(manager, {"decoder", "joint"});
    manager.setCustomVocabulary({CustomVocabularyTerm("w1w2")});
    auto& f = fieldsOf(manager);
    // The frame passed in counts from this base, so frame 2 is absolute frame 12 and starts at 12
    // × 0.08 = 0.96 seconds.
    f.absoluteFrameBase = 10;
    const auto& tokenizer = *f.models.tokenizer;
    manager.appendTokenTiming(1, 2, tokenizer);
    manager.appendTokenTiming(5, 3, tokenizer);   // <de>: observed, not timed
    manager.appendTokenTiming(42, 4, tokenizer);  // unknown to the vocabulary
    // Of three tokens two are timed: the tag is left out, while the unknown id 42 stays with an
    // empty text. The size is asserted first because the entries are indexed below.
    ASSERT_EQ(f.accumulatedTokenTimings.size(), 2u);
    EXPECT_EQ(f.accumulatedTokenTimings[0], (TokenTiming{"\u2581w1", 1, 12 * 0.08, 12 * 0.08 + 0.08, 1.0f}));
    EXPECT_EQ(f.accumulatedTokenTimings[1].token, "");
    EXPECT_DOUBLE_EQ(f.accumulatedTokenTimings[1].startTime, 14 * 0.08);
    EXPECT_EQ(f.vocabularyBias->tail(), U"\u2581w1") << "the tag and the unknown id move nothing";

    EXPECT_EQ(Manager::tokenizerPiece(5, tokenizer), "<de>");
    // The piece comes back without its word mark, whereas the timing above keeps "▁w1".
    EXPECT_EQ(Manager::tokenizerPiece(1, tokenizer), "w1");
    EXPECT_EQ(Manager::tokenizerPiece(42, tokenizer), std::nullopt);
}

TEST_F(NemotronMultilingualVocabularyTest, TheBiasLogSwitchReadsLikeAFlag) {
    // Any text other than an empty one, "0" or "false" in whatever case turns the log on, as "yes"
    // does; an unset variable leaves it off.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {"1", true},  {"yes", true},    {std::nullopt, false}, {"", false},
        {"0", false}, {"FALSE", false}, {"False", false},
    };
    for (const auto& [text, enabled] : cases) EXPECT_EQ(Manager::parseBiasLog(text), enabled) << text.value_or("unset");
}

}  // namespace
}  // namespace sonwright
