// Window-by-window transcription and the word helpers of its seam.
#include <gtest/gtest.h>

#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "support/LogCapture.hpp"
#include "support/TinyTdtModels.hpp"

namespace sonwright {
namespace {

using Pieces = std::vector<std::string>;
using Frames = std::vector<std::int64_t>;
// The marker that opens a word in the vocabulary pieces; a std::string, so that the tests can join
// it to a literal with +.
const std::string b = "\u2581";

TEST(AsrManagerWindowHelpers, TrailingWordStartAndPunctuationPieces) {
    // The last piece with a marker is at 1, and the piece after it continues that word.
    EXPECT_EQ(AsrManager::trailingWordStartIndex({b + "we", b + "contin", "ued"}), 1);
    // A word that starts at index 0 gives no index, just like pieces without a marker or no pieces
    // at all.
    EXPECT_EQ(AsrManager::trailingWordStartIndex({b + "cat", "s"}), std::nullopt);
    EXPECT_EQ(AsrManager::trailingWordStartIndex({"a", "b"}), std::nullopt);
    EXPECT_EQ(AsrManager::trailingWordStartIndex({}), std::nullopt);
    EXPECT_TRUE(AsrManager::isPunctuationPiece(b + ","));
    // The marker alone is not punctuation, and neither is a piece that holds a letter.
    EXPECT_FALSE(AsrManager::isPunctuationPiece(b));
    EXPECT_FALSE(AsrManager::isPunctuationPiece("'s"));
}

TEST(AsrManagerWindowHelpers, WordStartsExtentsAndCores) {
    // An apostrophe opens a word only if the next piece continues it with letters: it does with
    // "s" after it, but not at the end. A full stop does not, whatever follows.
    EXPECT_TRUE(AsrManager::startsWordPiece({b + "'", "s"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({b + ".", "x"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({b + "'"}, 0));
    // An apostrophe between letters joins them, so don't spans three pieces. A full stop ends the
    // word, and so does a hyphen with nothing after it.
    EXPECT_EQ(AsrManager::wordExtent({b + "don", "'", "t", b + "go"}, 0), 3U);
    EXPECT_EQ(AsrManager::wordExtent({b + "end", ".", b + "next"}, 0), 1U);
    EXPECT_EQ(AsrManager::wordExtent({b + "a", "-"}, 0), 1U);
    const Pieces dont{b + "Don", "\u2019", "t", "!"};
    // The core is lower case, has the plain apostrophe in place of the curly one and loses the
    // closing mark, so two spellings of a word can be compared.
    EXPECT_EQ(AsrManager::wordCore(dont), "don't");
    EXPECT_EQ(AsrManager::wordCore(Pieces{b + ","}), "");
    // Each record takes the frame of its word's first piece; the full stop at frame 6 makes no
    // record.
    EXPECT_EQ(AsrManager::words({b + "we", b + "go", "."}, {1, 5, 6}, 3),
              (std::vector<AsrManager::WordRecord>{{"we", 1}, {"go", 5}}));
    // The leading piece without a marker belongs to an earlier word and is skipped; the result
    // ends before the next marker.
    EXPECT_EQ(AsrManager::firstWordPieces({"s", b + "go", "ne", b + "x"}), (Pieces{b + "go", "ne"}));
}

TEST(AsrManagerWindowHelpers, SeamReconciliationCases) {
    using R = AsrManager::SeamReconciliation;
    // Fills in what a case leaves out. In the results the first number counts committed tokens to
    // take back, the second counts tokens to drop from the front of the window.
    const auto reconcile = [](const Frames& previous, const Pieces& previousPieces, const Frames& current,
                              const Pieces& currentPieces, const Pieces& suppressed = {},
                              const Frames& suppressedFrames = {}, std::int64_t trailing = 1,
                              std::optional<Frames> currentIds = std::nullopt) {
        // Committed ids start at 100 and the window's at 200, so the two sides share no id unless
        // a case passes currentIds; by default a match can only come from the pieces.
        Frames previousIds;
        for (std::size_t i = 0; i < previous.size(); ++i) previousIds.push_back(static_cast<std::int64_t>(100 + i));
        Frames ids = currentIds.value_or(Frames{});
        if (!currentIds) {
            for (std::size_t i = 0; i < current.size(); ++i) ids.push_back(static_cast<std::int64_t>(200 + i));
        }
        return AsrManager::reconcileFinalWindowSeam({.previousTokens = previousIds,
                                                     .previousTimestamps = previous,
                                                     .trailingWordStart = trailing,
                                                     .currentTokens = ids,
                                                     .currentTimestamps = current,
                                                     .currentPieces = currentPieces,
                                                     .previousPieces = previousPieces,
                                                     .suppressedPieces = suppressed,
                                                     .suppressedTimestamps = suppressedFrames,
                                                     .jitterFrames = 5,
                                                     .frameTolerance = 10});
    };
    // "we contin" then "continue to": the window's first word extends the committed one.
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "contin"}, {99, 110}, {b + "continue", b + "to"}), (R{1, 0}));
    // "we go" then "go home": the committed word stays, the window's copy goes.
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "go"}, {101, 112}, {b + "go", b + "home"}), (R{0, 1}));
    // The same with go held back near 100: step 8 leaves it, step 9 drops it for the same id.
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "go"}, {101, 112}, {b + "go", b + "home"}, {b + "go"}, {98}, 1,
                        Frames{101, 201}),
              (R{0, 1}));
    // The window's go now has id 200 while the committed one has 101, so the match by id fails and
    // the held-back word stops the match by text: nothing is dropped.
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "go"}, {101, 112}, {b + "go", b + "home"}, {b + "go"}, {98}),
              (R{0, 0}));
    // Preconditions.
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "go"}, {101}, {b + "go"}, {}, {}, 0), (R{0, 0}));
    // A trailing start of 2 lies past the two committed tokens, so there is no word to reconcile.
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "go"}, {101}, {b + "go"}, {}, {}, 2), (R{0, 0}));
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "go"}, {}, {}), (R{0, 0}));
    // A window that never reaches past the committed text keeps the trailing word.
    EXPECT_EQ(reconcile({90, 100}, {b + "we", b + "contin"}, {99, 104}, {b + "continue", b + "x"}).droppedPrevious, 0);
}

class AsrManagerTranscribeChunk : public ::testing::Test {
protected:
    AsrManagerTranscribeChunk() {
        const auto tiny = testsupport::TinyTdtModels::make();
        AsrModels models;
        models.preprocessor = tiny.preprocessor;
        models.encoder = tiny.encoder;
        models.decoder = tiny.decoder;
        models.joint = tiny.joint;
        auto vocabulary = std::make_shared<AsrVocabulary>();
        // Each id is a whole word here, so a seam never cuts through one.
        for (int id = 0; id < 8192; ++id) (*vocabulary)[id] = b + "w" + std::to_string(id);
        models.vocabulary = vocabulary;
        manager_.loadModels(models);
    }
    AsrManager manager_;
    testsupport::LogCapture log_;
};

TEST_F(AsrManagerTranscribeChunk, FirstWindowCarriesTheCallersState) {
    auto state = TdtDecoderState::make(2);
    // Nothing is committed yet, so no token is removed, and the state ends on the last token for
    // the next window to go on from.
    const auto result = manager_.transcribeChunk(testsupport::TinyTdtCodec::speak({100, 200, 300}, 16000), state, {},
                                                 std::nullopt, 0, false);
    EXPECT_EQ(result.tokens, (Frames{100, 200, 300}));
    EXPECT_EQ(result.timestamps, (Frames{0, 2, 4}));
    EXPECT_EQ(result.droppedPreviousTokens, 0);
    EXPECT_EQ(state.lastToken, 300);
}

TEST_F(AsrManagerTranscribeChunk, CommittedWordsAreNotRepeatedByTheNextWindow) {
    // Committed: w100 w200 at global frames 40, 42; the next window starts at frame 40 and
    // holds them again, then w300 w400.
    auto state = TdtDecoderState::make(2);
    // Tokens are spoken on every other frame, so these lie at local frames 0, 2, 4 and 6, which
    // are 40, 42, 44 and 46 globally. The first two coincide with the committed ones.
    const auto samples = testsupport::TinyTdtCodec::speak({100, 200, 300, 400}, 16000);
    const auto result = manager_.transcribeChunk(samples, state, {100, 200}, Frames{40, 42}, 40, true);
    EXPECT_EQ(result.tokens, (Frames{300, 400}));
    // Timestamps stay relative to the window: 4 and 6, not 44 and 46.
    EXPECT_EQ(result.timestamps, (Frames{4, 6}));
    EXPECT_EQ(result.droppedPreviousTokens, 0);
}

TEST_F(AsrManagerTranscribeChunk, CommittedFramesGivenEmptyCountAsNotGiven) {
    auto state = TdtDecoderState::make(2);
    state.lastToken = 7;
    const auto samples = testsupport::TinyTdtCodec::speak({100, 200, 300}, 16000);
    // Two committed tokens with no frames at all: the lists differ in length, yet the call must
    // neither fail nor repeat 100 and 200.
    const auto result = manager_.transcribeChunk(samples, state, {100, 200}, Frames{}, 0, true);
    // No seam preparation (the caller's state carries on), duplicate removal without frames.
    EXPECT_EQ(result.tokens, (Frames{300}));
    EXPECT_EQ(result.droppedPreviousTokens, 0);
    EXPECT_EQ(state.lastToken, 300);
}

}  // namespace
}  // namespace sonwright
