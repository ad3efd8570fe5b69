/*
 * Tests the decision at the heart of rescoring: whether the audio supports a vocabulary term
 * better than the words already written. A candidate gives both sides and a time span; the
 * evaluation scores them against the frame rows in that window, adds a weight to the term and
 * replaces on a strictly higher score. The rows are either constant or built from spoken pieces,
 * so the winner is known beforehand. The later tests cover the rules about stopwords and word
 * length, and the wording of reasons.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "RescorerTestSupport.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

using sonwright::VocabularyRescorer;
using testsupport::TinyCtcBundles;

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Ties the term's token ids to the fixtures' tokenizer, so they agree with the character rows the
// tests score against.
VocabularyRescorer::CTCMatchCandidate candidate(const testsupport::CharacterRescorers& fixtures, std::string phrase,
                                                const std::string& term, double start, double end) {
    VocabularyRescorer::CTCMatchCandidate made;
    made.origin = VocabularyRescorer::CandidateOrigin::termCentricSingleWord;
    // Counts words by their spaces, so "Hello there" gives 2. It has to run before phrase is moved
    // on the next line.
    made.spanLength = static_cast<std::int64_t>(std::count(phrase.begin(), phrase.end(), ' ')) + 1;
    made.originalPhrase = std::move(phrase);
    made.vocabTerm = term;
    made.vocabTokens = fixtures.tokenizer()->encode(term);
    made.similarity = 0.75F;
    made.spanStartTime = start;
    made.spanEndTime = end;
    return made;
}

// With adaptive thresholds off, the weight passed to the evaluation is applied as it is, whatever
// the length of the term. Tests that compare exact scores or boosts depend on this.
VocabularyRescorer::Config fixedWeight() {
    VocabularyRescorer::Config config;
    config.useAdaptiveThresholds = false;
    return config;
}

}  // namespace

TEST(VocabularyRescorerMatch, TieKeepsTheWrittenWords) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({}, fixedWeight());
    // Every token costs nothing anywhere: both sides score 0.
    const std::vector<std::vector<float>> rows(20, std::vector<float>(28, 0.0F));
    const auto kite = candidate(fixtures, "kit", "kite", 0.3, 1.2);
    // The weight is 0 here, so nothing separates the sides: 0.00 against 0.00 is not a win, and
    // the written words stay. The comparison still counts as performed.
    auto result = rescorer.evaluateCTCMatch(kite, rows, 0.15, 0.0F, 0.1);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_EQ(result.reason, "CTC-vs-CTC: 'kite'=0.00 <= 'kit'=0.00");
    // The smallest advantage is enough: 0 + 0.01 beats 0, and the boost is reported exactly as
    // passed in.
    result = rescorer.evaluateCTCMatch(kite, rows, 0.15, 0.01F, 0.1);
    EXPECT_TRUE(result.shouldReplace);
    EXPECT_EQ(result.reason, "CTC-vs-CTC: 'kite'=0.01 > 'kit'=0.00");
    EXPECT_EQ(result.effectiveBoost, 0.01F);
    EXPECT_EQ(result.replacement, "kite");
}

TEST(VocabularyRescorerMatch, AudioDecidesBetweenTermAndWrittenWords) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({});
    // The transcript says "Hello there" while the audio says "thornbury", so the two sides could
    // hardly differ more.
    const auto said = TinyCtcBundles::characterUtterance({{"Hello there", " thornbury"}});
    const auto rows = TinyCtcBundles::characterRows(said.frameTokens);
    // Number of rows times 0.15 s, so the span reaches to the end of the audio.
    const double end = static_cast<double>(rows.size()) * 0.15;
    const auto replaced = rescorer.evaluateCTCMatch(candidate(fixtures, "Hello there", "thornbury", 0.0, end), rows, 0.15, 4.5F, 0.5);
    EXPECT_TRUE(replaced.shouldReplace);
    EXPECT_EQ(replaced.replacement, "Thornbury");  // the capital of "Hello" carries over
    EXPECT_TRUE(replaced.reason.starts_with("CTC-vs-CTC (multi-word): 'thornbury'="));
    ASSERT_TRUE(replaced.rawVocabularyCTCScore.has_value());
    // A score near 0 means the audio spells the term almost perfectly; the written words, which it
    // does not contain, fall below -10.
    EXPECT_GT(*replaced.rawVocabularyCTCScore, -0.1F);
    EXPECT_LT(replaced.originalScore, -10.0F);
    // Nine or ten tokens: the weight grows above the base 4.5.
    ASSERT_TRUE(replaced.effectiveBoost.has_value());
    EXPECT_GT(*replaced.effectiveBoost, 4.5F);

    // The reverse case: the audio says what was written. The term differs by a few letters, and
    // even its weight must not make up for them.
    const auto other = TinyCtcBundles::characterUtterance({{"thornberry", " thornberry"}});
    const auto otherRows = TinyCtcBundles::characterRows(other.frameTokens);
    const auto kept = rescorer.evaluateCTCMatch(candidate(fixtures, "thornberry", "Thornbury", 0.0, 3.3), otherRows, 0.15, 4.5F, 0.5);
    EXPECT_FALSE(kept.shouldReplace);
    // Looks for a fragment of the reason, because the scores printed around it depend on the model
    // rows.
    EXPECT_TRUE(kept.reason.find(" <= 'thornberry'=") != std::string::npos) << kept.reason;
}

TEST(VocabularyRescorerMatch, WindowCoversTheSpanAndItsMargin) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({}, fixedWeight());
    const auto k = TinyCtcBundles::characterId;
    const std::int64_t blank = TinyCtcBundles::characterBlankId;
    // Span 1.00-1.50 s at 0.08 s with a 0.1 s margin: frames 11 ..< 19.
    const auto scoreWith = [&](std::int64_t first) {
        // Thirty frames make 2.4 s, well past the end of the window, so a shifted term misses the
        // window and not the audio.
        std::vector<std::int64_t> frames(30, blank);
        frames[static_cast<std::size_t>(first)] = k(' ');
        frames[static_cast<std::size_t>(first + 1)] = k('o');
        frames[static_cast<std::size_t>(first + 2)] = k('x');
        // A missing score is read as minus infinity, so a window without the term counts as a very
        // poor match.
        return rescorer.evaluateCTCMatch(candidate(fixtures, "ab", "ox", 1.0, 1.5), TinyCtcBundles::characterRows(frames),
                                         0.08, 0.0F, 0.1)
            .rawVocabularyCTCScore.value_or(minusInfinity);
    };
    // In whole frames, 1.00 / 0.08 is 12, 1.50 / 0.08 is 18 and the margin 0.1 / 0.08 is 1, which
    // gives 12 - 1 = 11 and 18 + 1 = 19. Adding the margin in seconds first would put the end at
    // 1.60 / 0.08 = 20 and let frame 19 in.
    EXPECT_GT(scoreWith(11), -0.1F);
    EXPECT_GT(scoreWith(16), -0.1F);  // ends on frame 18
    // Starts at 9 and not 10, because at 10 just the boundary piece would fall outside, and a term
    // may score well without it.
    EXPECT_LT(scoreWith(9), -1.0F);   // "o" on frame 10
    EXPECT_LT(scoreWith(17), -1.0F);  // "x" on frame 19
}

TEST(VocabularyRescorerMatch, TokensWithoutTheBoundaryMarkMayScoreBetter) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({}, fixedWeight());
    // "ox" said without the boundary piece before it.
    const auto said = TinyCtcBundles::characterUtterance({{"ox", "ox"}});
    const auto rows = TinyCtcBundles::characterRows(said.frameTokens);
    const auto result = rescorer.evaluateCTCMatch(candidate(fixtures, "oz", "ox", 0.0, 0.6), rows, 0.15, 1.0F, 0.0);
    ASSERT_TRUE(result.rawVocabularyCTCScore.has_value());
    EXPECT_GT(*result.rawVocabularyCTCScore, -0.1F);
    EXPECT_TRUE(result.shouldReplace);
}

TEST(VocabularyRescorerMatch, UnavailableComparisons) {
    testsupport::CharacterRescorers fixtures;
    // The last argument leaves this rescorer without a tokenizer. The candidate still has its term
    // ids, made by the fixtures, so the refusal comes from the rescorer's side.
    const auto blind = fixtures.rescorer({}, {}, {}, false);
    const std::vector<std::vector<float>> rows(10, std::vector<float>(28, -1.0F));
    const auto result = blind.evaluateCTCMatch(candidate(fixtures, "kit", "kite", 0.0, 1.0), rows, 0.15, 3.0F, 0.1);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_FALSE(result.comparisonWasPerformed);
    EXPECT_EQ(result.originalScore, minusInfinity);
    EXPECT_EQ(result.reason, "No tokenizer available");
    // The replacement text is filled in even though nothing may be replaced, so a caller has to
    // look at shouldReplace before using it.
    EXPECT_EQ(result.replacement, "kite");
    EXPECT_FALSE(result.effectiveBoost.has_value());
    // A frame duration that maps to no frames leaves nothing to compare.
    const auto rescorer = fixtures.rescorer({});
    // Zero seconds per frame cannot turn span times into row numbers, so the call has to return
    // without a score instead of reading rows.
    const auto broken = rescorer.evaluateCTCMatch(candidate(fixtures, "kit", "kite", 0.0, 1.0), rows, 0.0, 3.0F, 0.1);
    EXPECT_FALSE(broken.shouldReplace);
    EXPECT_FALSE(broken.rawVocabularyCTCScore.has_value());
}

TEST(VocabularyRescorerMatch, StopwordAndLengthRules) {
    testsupport::CharacterRescorers fixtures;
    const auto rescorer = fixtures.rescorer({});
    // The sizes are pinned, so adding or removing a stopword means changing these numbers on
    // purpose.
    EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122U);
    EXPECT_EQ(VocabularyRescorer::multiWordStopwords().size(), 83U);
    EXPECT_TRUE(rescorer.checkStopwordRules("the", 1, {"the"}, "Thea", 0.5F).shouldSkip);
    EXPECT_TRUE(rescorer.checkStopwordRules("great", 1, {"great"}, "Grant", 0.5F).shouldSkip);
    // "great" blocks a one-word span but not a two-word one, where it may be part of a name; the
    // threshold stays at 0.6.
    const auto wall = rescorer.checkStopwordRules("great", 2, {"great", "wall"}, "Greatwall", 0.6F);
    EXPECT_FALSE(wall.shouldSkip);
    EXPECT_EQ(wall.adjustedMinSimilarity, 0.6F);
    // "the" is treated more strictly than "great" in a longer span: it does not rule the match
    // out, but lifts the required similarity from 0.6 to 0.85.
    const auto theWall = rescorer.checkStopwordRules("the", 2, {"The", "wall"}, "Thewall", 0.6F);
    EXPECT_FALSE(theWall.shouldSkip);
    EXPECT_EQ(theWall.adjustedMinSimilarity, 0.85F);
    EXPECT_EQ(rescorer.checkStopwordRules("the", 0, {}, "x", 0.6F).adjustedMinSimilarity, 0.6F);

    // Three letters against nine is a ratio of 0.33, which lifts the threshold from 0.6 to 0.8. A
    // threshold already at 0.9 is not lowered, and five letters against twelve leave 0.6 alone. An
    // empty term has no ratio to form and changes nothing.
    EXPECT_EQ(rescorer.checkLengthRatioRules("cat", "catalogue", 0.7F, 0.6F), 0.8F);
    EXPECT_EQ(rescorer.checkLengthRatioRules("cat", "catalogue", 0.7F, 0.9F), 0.9F);
    EXPECT_EQ(rescorer.checkLengthRatioRules("catal", "catalogueing", 0.7F, 0.6F), 0.6F);
    EXPECT_EQ(rescorer.checkLengthRatioRules("cat", "", 0.7F, 0.6F), 0.6F);
}

TEST(VocabularyRescorerMatch, ReasonsWithoutFiniteScoresAreReworded) {
    // The two flags are whether the comparison was performed and whether it passed; they pick the
    // wording, while the nan and inf figures vanish from the text.
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("CTC-vs-CTC: 'x'=nan > 'y'=-inf", true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("CTC-vs-CTC: 'x'=-inf <= 'y'=-inf", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
    // This call and the next have the same flags, so the text decides: "a > b" reads as a
    // comparison and is replaced, while a plain explanation is kept.
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("a > b", false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("No tokenizer available", false, false),
              "No tokenizer available");
}
