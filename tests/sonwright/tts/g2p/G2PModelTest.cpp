/*
 * Runs G2PModel end to end on tiny encoder and decoder bundles whose answers are scripted, to pin
 * down how words become ids, how the decoder's choices become phonemes and how failures are
 * reported. The fixture points XDG_CACHE_HOME at a temporary directory and installs bundles and
 * vocabulary where the model looks for them. Constructing a G2PModel reads nothing; the first
 * phonemize or ensureModelsAvailable call loads the files, and a successful load is kept. Tests
 * that change the files therefore construct a new model, unless the retry after a failed load is
 * the point.
 */
#include "sonwright/tts/g2p/G2PModel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coreml/MLModelError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyG2PBundles.hpp"

namespace {

namespace fs = std::filesystem;
using sonwright::G2PModel;
using G2PModelError = G2PModel::G2PModelError;
using Phonemes = std::optional<std::vector<std::string>>;
using testing::HasSubstr;
using testing::StrEq;
using testsupport::ThrowsKind;
using testsupport::TinyG2PModel;
using testsupport::WhatIs;

// Graphemes a, b, c, é are ids 4 to 7; the phonemes of ids 0 to 9 (ids 10 and 11 have none).
constexpr const char* kVocabulary = R"({
    "grapheme_to_id": {"a": 4, "b": 5, "c": 6, "é": 7, "z": 20},
    "id_to_phoneme": {"0": "ZERO", "1": "BOS", "2": "EOS", "3": "UNK", "4": "ɑ", "5": "b", "6": "k", "7": "e",
                      "8": "ʔ", "9": "ŋ", "x": "skipped"}
})";
// Token ids run from 0 to 11, which leaves 10 and 11 as tokens the decoder can choose but the
// vocabulary has no phoneme for.
constexpr std::int64_t kTokens = 12;
constexpr std::int64_t kInputIds = 8;

// Reads each grapheme as its own phoneme, the unknown character as "ʔ", the end as the end.
TinyG2PModel transliteration() {
    // "cab" goes in as 1, 6, 4, 5, 2, with the start and end ids around it, and comes out as 6, 4,
    // 5, 2, which reads "k", "ɑ", "b" and stops.
    TinyG2PModel model(kTokens, kInputIds);
    model.echo(4, 4).echo(5, 5).echo(6, 6).echo(7, 7).echo(3, 8).echo(2, 2);
    return model;
}

class G2PModelTest : public testing::Test {
protected:
    // May be called again within a test to replace the bundles and the vocabulary. A model that
    // has already loaded does not notice the change.
    void install(const TinyG2PModel& model, const std::string& vocabulary = kVocabulary) {
        fs::create_directories(folder);
        testsupport::TinyG2PBundles::writeEnglish(folder, model);
        cache.writeFile("sonwright/Models/kokoro/g2p_vocab.json", vocabulary);
    }

    // Must stay the first member: environment and folder are initialised from it, and members are
    // initialised in the order of their declaration.
    testsupport::TemporaryDirectory cache;
    testsupport::ScopedEnvironment environment{{"XDG_CACHE_HOME", cache.path().string()}};
    testsupport::LogCapture log;
    fs::path folder = cache / "sonwright/Models/kokoro";
};

TEST_F(G2PModelTest, PronouncesAWordCharacterByCharacterAsTheModelsSay) {
    // The tiny decoder echoes the encoder's rows by position and raises the end token when its
    // causal mask is wrong, so a wrong position id or mask changes these words.
    install(transliteration());
    G2PModel model;
    const struct {
        const char* word;
        Phonemes phonemes;
    } cases[] = {
        {"cab", std::vector<std::string>{"k", "ɑ", "b"}},
        {"abcabc", std::vector<std::string>{"ɑ", "b", "k", "ɑ", "b", "k"}},
        {"a", std::vector<std::string>{"ɑ"}},
        {"\u00E9a", std::vector<std::string>{"e", "ɑ"}},
        {"e\u0301a", std::vector<std::string>{"e", "ɑ"}},  // characters compare up to canonical equivalence
        {"Ab", std::vector<std::string>{"ʔ", "b"}},        // not lower-cased: "A" is unknown
        {" a", std::vector<std::string>{"ʔ", "ɑ"}},        // not trimmed
        {"", std::nullopt},                                // [bos, eos]: the end token first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(model.phonemize(c.word), c.phonemes);
    }
    // Five graphemes include "z", whose id is usable by the vocabulary though not by the tiny
    // encoder. Ten phonemes means that the entry with the key "x" was dropped, since it is not a
    // number.
    EXPECT_TRUE(log.containsExactly("Loaded G2P vocab (5 graphemes, 10 phonemes)", platform::LogType::info));
    EXPECT_TRUE(log.containsExactly("Loaded G2P CoreML models", platform::LogType::info));
}

// Scripts the decoder directly to check how its scores are read. In the second case the tokens are
// 0, 10, 4 and the end: 0 is dropped although the vocabulary names it, 10 has no phoneme, and "ɑ"
// remains. In the tie, 5 and 6 both score 3 and 5 wins, giving "b". In the NaN case, 9 wins with a
// score of just 1. Where no phoneme is gathered, the result is nullopt and not an empty list.
TEST_F(G2PModelTest, FollowsTheDecodersChoicesToTheEnd) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        TinyG2PModel model;
        const char* word;
        Phonemes phonemes;
    } cases[] = {
        {"the empty word still runs the models", TinyG2PModel(transliteration()).echo(2, 9, 2).after(9, 2), "", std::vector<std::string>{"ŋ"}},
        {"token 0 and tokens without a phoneme are left out", TinyG2PModel(transliteration()).after(1, 0).after(0, 10).after(10, 4).after(4, 2, 3),
         "b", std::vector<std::string>{"ɑ"}},
        {"special tokens are left out", TinyG2PModel(transliteration()).after(1, 3).after(3, 1), "a", std::nullopt},
        {"equal top logits give the lower id", TinyG2PModel(transliteration()).scriptValue(1, 6, 3).scriptValue(1, 5, 3).after(5, 2, 5),
         "a", std::vector<std::string>{"b"}},
        {"NaN is never chosen", TinyG2PModel(kTokens, kInputIds).scriptValue(1, 0, nan).scriptValue(1, 4, nan).scriptValue(1, 9, 1).after(9, 2),
         "a", std::vector<std::string>{"ŋ"}},
        {"an end token first gives nothing", TinyG2PModel(transliteration()).after(1, 2, 5), "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.model);
        // A new model for each case, because one that has loaded would go on answering from the
        // first case's bundles.
        G2PModel model;
        EXPECT_EQ(model.phonemize(c.word), c.phonemes);
    }
}

TEST_F(G2PModelTest, StopsADecoderThatNeverEndsAfterSixtyFourTokens) {
    // Token 5 follows the start and then itself, so the end token is not reached. The step limit
    // ends the loop, and the phonemes gathered so far are returned instead of an error.
    install(TinyG2PModel(transliteration()).after(1, 5).after(5, 5));
    G2PModel model;
    EXPECT_EQ(model.phonemize("abc"), std::vector<std::string>(G2PModel::maxDecodeSteps, "b"));
}

TEST_F(G2PModelTest, InContinuousIntegrationAMissingModelGivesNothingWithOneWarningPerCall) {
    // Setting CI is what selects this path; the cache directory is named again so that the lookup
    // still goes to the fixture's empty folder.
    testsupport::ScopedEnvironment ci({{"XDG_CACHE_HOME", cache.path().string()}, {"CI", ""}});
    fs::create_directories(folder);
    G2PModel model;
    EXPECT_EQ(model.phonemize("hello"), std::nullopt);
    EXPECT_EQ(model.phonemize("world"), std::nullopt);
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"G2P unavailable in CI, returning nil for word: hello",
                                                        "G2P unavailable in CI, returning nil for word: world"}));
    // The leniency belongs to phonemize alone. ensureModelsAvailable reports the missing
    // vocabulary as an error in the same environment.
    EXPECT_THAT([&] { model.ensureModelsAvailable(); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::vocabLoadFailed, WhatIs(HasSubstr("not found at"))));
}

TEST_F(G2PModelTest, OutsideContinuousIntegrationALoadFailureIsPassedOn) {
    G2PModel model;
    EXPECT_THAT([&] { model.phonemize("hello"); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::vocabLoadFailed,
                                          WhatIs(StrEq("Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                                       (folder / "g2p_vocab.json").string()))));
    EXPECT_TRUE(log.warnings().empty());

    // The same model object is used after its failed load, and the new message shows that it read
    // the file that has appeared since. An id written as a string makes the whole vocabulary
    // invalid.
    install(transliteration(), R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})");
    EXPECT_THAT([&] { model.phonemize("a"); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::vocabLoadFailed,
                                          WhatIs(StrEq("Failed to load G2P g2p_vocab.json: invalid JSON structure"))));
}

// A load that fails partway keeps nothing. The vocabulary was present for the first attempt, yet
// removing it makes the second attempt fail on the vocabulary, so loading starts over from its
// first step. Once the files are back, the same object works.
TEST_F(G2PModelTest, AMissingDecoderNamesItselfAndTheNextCallLoadsAgainFromTheVocabulary) {
    install(transliteration());
    fs::remove_all(folder / "G2PDecoder.mlmodelc");
    G2PModel model;
    EXPECT_THAT([&] { model.ensureModelsAvailable(); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::modelLoadFailed,
                                          WhatIs(StrEq("Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                                                       (folder / "G2PDecoder.mlmodelc").string()))));

    fs::remove(folder / "g2p_vocab.json");
    EXPECT_THAT([&] { model.phonemize("a"); }, ThrowsKind<G2PModelError>(G2PModelError::Kind::vocabLoadFailed));

    install(transliteration());
    EXPECT_EQ(model.phonemize("ba"), (std::vector<std::string>{"b", "ɑ"}));
    EXPECT_TRUE(fs::exists(folder / "g2p_vocab.json")) << "nothing is deleted";
}

// The bundle's directory exists, so the lookup succeeds and the failure comes from the runtime. It
// arrives as MLModelError and not as G2PModelError, which callers need to handle separately.
TEST_F(G2PModelTest, ABundleThatDoesNotLoadPassesTheRuntimesErrorOn) {
    install(transliteration());
    cache.writeFile("sonwright/Models/kokoro/G2PEncoder.mlmodelc/model.mil", "not a program");
    G2PModel model;
    EXPECT_THROW(model.ensureModelsAvailable(), coreml::MLModelError);
}

// Loading succeeds in both halves and the prediction fails, so the error kind tells encoder from
// decoder. The fixed description stays short, and the runtime's detail is in the message member.
TEST_F(G2PModelTest, AFailedModelRunNamesTheModel) {
    install(transliteration());
    G2PModel model;
    // "z" is id 20, past the tiny encoder's table.
    EXPECT_THAT([&] { model.phonemize("az"); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::encoderPredictionFailed,
                                          WhatIs(StrEq("G2P encoder prediction failed.")),
                                          testsupport::ErrorProperty(&G2PModelError::message, HasSubstr("out of range"))));

    // An encoder standing in for the decoder lacks the decoder's inputs and output.
    fs::remove_all(folder / "G2PDecoder.mlmodelc");
    // The copy is a loadable bundle under the decoder's name, so the mismatch shows when the
    // decoder is run and not when it is loaded.
    fs::copy(folder / "G2PEncoder.mlmodelc", folder / "G2PDecoder.mlmodelc", fs::copy_options::recursive);
    // The first model already holds the proper decoder, so a second one is needed to pick up the
    // replaced bundle.
    G2PModel other;
    EXPECT_THAT([&] { other.phonemize("a"); },
                ThrowsKind<G2PModelError>(G2PModelError::Kind::decoderPredictionFailed,
                                          WhatIs(StrEq("G2P decoder prediction failed."))));
}

TEST_F(G2PModelTest, ConvertsTheWordsOfManyCallersOneAfterAnother) {
    install(transliteration());
    G2PModel model;
    const std::vector<std::pair<std::string, std::vector<std::string>>> words{
        {"abc", {"ɑ", "b", "k"}}, {"cc", {"k", "k"}}, {"ba", {"b", "ɑ"}}, {"\u00E9", {"e"}}};
    std::vector<std::jthread> callers;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The offset by t makes the threads ask for different words at the same round, so
                // state leaking from one call into another would give a wrong answer.
                const auto& [word, phonemes] = words[static_cast<std::size_t>(t + i) % words.size()];
                if (model.phonemize(word) != phonemes) ++wrong;
            }
        });
    }
    // Destroying the jthreads joins them, so all 40 calls have finished before the counter and the
    // log are read.
    callers.clear();
    EXPECT_EQ(wrong, 0);
    const auto infos = log.messages(platform::LogType::info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Loaded G2P CoreML models"), 1) << "loaded once";
}

TEST(G2PModelShared, IsOneInstance) {
    // Two threads may make the first use at the same time. Joining both before the comparison
    // makes their writes to the array visible here.
    G2PModel* seen[2] = {};
    std::jthread first([&] { seen[0] = &G2PModel::shared(); });
    std::jthread second([&] { seen[1] = &G2PModel::shared(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
