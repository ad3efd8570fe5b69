// The model store's language pieces, built from front-end files a loopback hub serves into a
// temporary synthesis cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivModelStore.hpp"
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/french/FrenchG2P.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseG2P.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2P.hpp"
#include "support/ManualClock.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = RozuriZivError::Kind;
using Reply = LoopbackHttpServer::Reply;

// Builds stores against the loopback hub with front-end files served and a hand-driven clock, and
// offers helpers for refusing files and for reading the info log.
class RozuriZivLanguagePiecesTest : public testsupport::KokoroHubFixture {
protected:
    void SetUp() override {
        KokoroHubFixture::SetUp();
        serveFrontEndAssets();
    }

    // Each call gives a new store with nothing loaded. The nullopt folder selects the default
    // cache location, and the shared clock lets a test move time for stores already built.
    std::shared_ptr<RozuriZivModelStore> store(RozuriZivVariant variant) {
        return std::make_shared<RozuriZivModelStore>(std::nullopt, RozuriZivComputeUnits::cpuOnly(), variant, clock_);
    }

    // Answers 404 for every file whose repository path starts with one of `prefixes`.
    void refuse(std::vector<std::string> prefixes) {
        // The prefixes are captured by value because the interceptor runs long after refuse() has
        // returned.
        hub_.setInterceptor([this, prefixes](const auto& request) -> std::optional<Reply> {
            for (const auto& prefix : prefixes) {
                if (request.path().starts_with(hub_.resolvePrefix() + prefix)) return Reply::withStatus(404);
            }
            // nullopt leaves the request to the hub, so an empty prefix list refuses nothing and
            // simply replaces the previous interceptor.
            return std::nullopt;
        });
    }

    // The store's messages at info level that start with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& message : log_.messages(platform::LogType::info)) {
            if (message.starts_with(prefix)) found.push_back(message);
        }
        return found;
    }

    // Time moves only when a test calls advance(), which makes retry delays exact and free of real
    // waiting.
    std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
};

// The first three rows ask for a language the store does not serve and get inputProcessingFailed,
// even though the store is not loaded either. The Mandarin row has the right variant, so there the
// missing load is what is reported.
TEST_F(RozuriZivLanguagePiecesTest, EachPieceBelongsToItsVariant) {
    const struct {
        RozuriZivVariant variant;
        std::function<void(RozuriZivModelStore&)> request;
        Kind kind;
        const char* message;
    } cases[] = {
        {RozuriZivVariant::english, [](auto& s) { s.mandarinG2PPipeline(); }, Kind::inputProcessingFailed,
         "Mandarin G2P requested on a non-mandarin store"},
        {RozuriZivVariant::french, [](auto& s) { s.japaneseG2PPipeline(); }, Kind::inputProcessingFailed,
         "Japanese G2P requested on a non-japanese store"},
        {RozuriZivVariant::spanish, [](auto& s) { s.frenchG2PPipeline(); }, Kind::inputProcessingFailed,
         "French G2P requested on a non-french store"},
        {RozuriZivVariant::mandarin, [](auto& s) { s.mandarinG2PPipeline(); }, Kind::modelNotLoaded,
         "Mandarin G2P (repo not initialized)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto before = store(c.variant);  // not loaded
        EXPECT_THAT([&] { c.request(*before); }, ThrowsKind<RozuriZivError>(c.kind, WhatIs(HasSubstr(c.message))));
    }
    const auto loaded = store(RozuriZivVariant::english);
    // Loading must not change the answer: a wrong variant is still refused the same way.
    loaded->loadIfNeeded();
    EXPECT_THAT([&] { loaded->mandarinG2PPipeline(); }, ThrowsKind<RozuriZivError>(Kind::inputProcessingFailed));
    EXPECT_THAT(hub_.fileRequests(), testing::Each(testing::StartsWith("ANE/")));  // no front-end file
}

// Japanese phonemization depends on dictionary files alone, so the store can build it without
// fetching models. The request list below holds assets only.
TEST_F(RozuriZivLanguagePiecesTest, TheJapanesePhonemizerNeedsNoLoadedStore) {
    const auto japanese = store(RozuriZivVariant::japanese);
    const auto phonemizer = japanese->japaneseG2PPipeline();
    EXPECT_EQ(phonemizer->phonemize("本屋"), "hoɴja");
    EXPECT_FALSE(japanese->isLoaded());
    EXPECT_THAT(hub_.fileRequests(), testing::Each(testing::StartsWith("ANE-ja/assets/")));
    EXPECT_TRUE(log_.containsExactly("Loaded Japanese G2P (MeCab + Cutlet)", platform::LogType::info));
    EXPECT_EQ(japanese->japaneseG2PPipeline(), phonemizer);  // built once

    // After a load it uses the loaded repository folder, the same one.
    japanese->cleanup();
    japanese->loadIfNeeded();
    // cleanup() drops the built phonemizer, so a new object appears although the files on disk are
    // the same.
    EXPECT_NE(japanese->japaneseG2PPipeline(), phonemizer);
    EXPECT_TRUE(fs::exists(japaneseFolder() / "g2p" / "sys.dic"));
}

// Each row refuses one optional group and expects the matching flag in the summary line to turn
// off. The phonemes stay the same, since the dictionaries are enough for this word.
TEST_F(RozuriZivLanguagePiecesTest, TheMandarinPipelineGoesWithoutItsOptionalModels) {
    const struct {
        std::vector<std::string> refused;
        const char* summary;
        bool hmmLine;
        bool g2pwLine;
    } cases[] = {
        {{}, ", jieba=true, g2pw=on)", true, false},
        {{"ANE-zh/g2pw/"}, ", jieba=true, g2pw=off)", true, false},
        {{"ANE-zh/assets/jieba_hmm_"}, ", jieba=false, g2pw=on)", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        // Clears the downloaded tables and texts so each round has to ask for them again. The
        // g2pw.mlmodelc bundle stays in place, and remove_all accepts the paths that do not exist
        // yet in the first round.
        fs::remove_all(mandarinFolder() / "g2p");
        fs::remove_all(mandarinFolder() / "g2pw" / "vocab.txt");
        fs::remove_all(mandarinFolder() / "g2pw" / "POLYPHONIC_CHARS.txt");
        refuse(c.refused);
        log_.clear();
        const auto mandarin = store(RozuriZivVariant::mandarin);
        mandarin->loadIfNeeded();
        const auto pipeline = mandarin->mandarinG2PPipeline();
        // Both characters have tone 3 on their own; the first becomes 2 before another third tone,
        // giving 2 then 3.
        EXPECT_EQ(pipeline->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
        const auto summary = lines("Loaded Mandarin G2P (");
        // ASSERT protects the access to summary[0] on the next line.
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_THAT(summary[0], EndsWith(c.summary));
        EXPECT_EQ(lines("Loaded jieba HMM tables (emit chars=").size(), c.hmmLine ? 1u : 0u);
        // This line is for files that are present but fail to load; refused files are logged by
        // the downloader under other words.
        EXPECT_TRUE(lines("g2pW load failed").empty());
        EXPECT_EQ(mandarin->mandarinG2PPipeline(), pipeline);
    }

    // Tables that do not parse and a polyphone catalog that does not either: both are left out.
    hub_.setInterceptor({});
    // The last round refused the tables, so the other two are now downloaded normally while the
    // short file written here is kept, because Mandarin files are not checked on arrival.
    fs::remove_all(mandarinFolder() / "g2p" / "jieba_hmm_trans.bin");
    std::ofstream(mandarinFolder() / "g2p" / "jieba_hmm_trans.bin") << "short";
    std::ofstream(mandarinFolder() / "g2pw" / "POLYPHONIC_CHARS.txt") << "行\n";
    log_.clear();
    const auto mandarin = store(RozuriZivVariant::mandarin);
    mandarin->loadIfNeeded();
    EXPECT_THAT(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_THAT(lines("Loaded Mandarin G2P (").at(0), EndsWith(", jieba=false, g2pw=off)"));
    EXPECT_THAT(log_.warnings(), testing::Contains(testing::AllOf(testing::StartsWith("Jieba HMM tables failed to parse ("),
                                                                   EndsWith("); HMM segmentation disabled."))));
    EXPECT_THAT(lines("g2pW load failed (POLYPHONIC_CHARS.txt parse error: "), testing::SizeIs(1));

    // The dictionaries are required.
    fs::remove_all(mandarinFolder() / "g2p" / "pinyin_single.bin");
    refuse({"ANE-zh/assets/pinyin_single.bin"});
    // Without cleanup() the pipeline built above would be returned and the missing dictionary
    // never noticed. The load that follows is needed too, or the error would be modelNotLoaded.
    mandarin->cleanup();
    mandarin->loadIfNeeded();
    // The download error arrives unwrapped, not as a RozuriZivError.
    EXPECT_THROW(mandarin->mandarinG2PPipeline(), AssetDownloader::Error);
}

TEST_F(RozuriZivLanguagePiecesTest, TheMandarinCustomLexiconReachesEveryPipeline) {
    // One word followed by one @ reading for each of its characters. The readings differ clearly
    // from the dictionary's, so the output shows which source was used.
    const auto custom = MandarinCustomLexicon::parse("你好 @ㄇㄚ1 @ㄇㄚ1\n");
    const auto mandarin = store(RozuriZivVariant::mandarin);
    mandarin->loadIfNeeded();

    // Set before the pipeline exists, then changed after it was built, then kept by cleanup().
    mandarin->setMandarinCustomLexicon(custom);
    const auto first = mandarin->mandarinG2PPipeline();
    EXPECT_EQ(first->phonemize("你好"), "ㄇㄚ1ㄇㄚ1");
    // An empty lexicon removes the override, and the next request falls back to the dictionary
    // reading.
    mandarin->setMandarinCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_EQ(first->phonemize("你好"), "ㄇㄚ1ㄇㄚ1");  // a caller's pipeline is not changed under it
    mandarin->setMandarinCustomLexicon(custom);
    EXPECT_EQ(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄇㄚ1ㄇㄚ1");

    const auto requests = hub_.fileRequests().size();
    mandarin->cleanup();
    // The load is needed again before asking for the pipeline, but the custom lexicon does not
    // have to be set a second time.
    mandarin->loadIfNeeded();
    EXPECT_EQ(mandarin->mandarinG2PPipeline()->phonemize("你好"), "ㄇㄚ1ㄇㄚ1");
    EXPECT_EQ(hub_.fileRequests().size(), requests);  // rebuilt from the cache
    // One line for the first build and one after cleanup(); the two lexicon changes in between did
    // not reload the dictionaries.
    EXPECT_EQ(lines("Loaded Mandarin G2P (").size(), 2u);
}

TEST_F(RozuriZivLanguagePiecesTest, TheSpanishLexiconIsRetriedOnlyAfterFiveMinutes) {
    const auto spanish = store(RozuriZivVariant::spanish);
    answer("es_lexicon_cache.json", Reply::withStatus(503));
    // A failed download gives an empty lexicon instead of an exception, so Spanish goes on with
    // its spelling rules.
    EXPECT_TRUE(spanish->spanishLexicon()->lower.empty());
    EXPECT_TRUE(log_.containsExactly("Spanish lexicon unavailable (Unexpected response (status 503) while downloading "
                                     "es_lexicon_cache.json); using spelling rules only",
                                     platform::LogType::error));
    hub_.setInterceptor({});
    // Counts requests for this one file, so other downloads cannot disturb the result.
    const auto attempts = [&] {
        const auto files = hub_.fileRequests();
        return std::count(files.begin(), files.end(), "es_lexicon_cache.json");
    };
    // The hub would answer properly from here on, so a lexicon that is still empty later can only
    // come from the waiting period.
    ASSERT_EQ(attempts(), 1);

    // At 299 seconds no new request goes out; the next second makes 300, which already counts as
    // expired.
    clock_->advance(std::chrono::seconds(299));
    EXPECT_TRUE(spanish->spanishLexicon()->lower.empty());
    EXPECT_EQ(attempts(), 1);

    clock_->advance(std::chrono::seconds(1));
    const auto lexicon = spanish->spanishLexicon();
    EXPECT_EQ(lexicon->lower.at("casa"), "kˈasa");
    EXPECT_TRUE(log_.containsExactly("Loaded Spanish lexicon (1 exceptions)", platform::LogType::info));
    // Once loaded, the same object is returned and no further request is made.
    EXPECT_EQ(spanish->spanishLexicon(), lexicon);
    EXPECT_EQ(attempts(), 2);

    // A lexicon file that does not parse counts as unavailable too.
    const auto other = store(RozuriZivVariant::spanish);
    // Spoils the cached copy under a store that has not read it yet. The downloader accepts the
    // file as present, so the problem shows up only when it is parsed.
    std::ofstream(sharedFolder() / "es_lexicon_cache.json", std::ios::trunc) << "{";
    EXPECT_TRUE(other->spanishLexicon()->lower.empty());
    EXPECT_THAT(log_.warnings(), testing::Contains(HasSubstr("Failed to load lexicon cache es_lexicon_cache.json")));
}

TEST_F(RozuriZivLanguagePiecesTest, TheFrenchPhonemizerReadsTheSharedLexicon) {
    // The store's own models folder does not move the shared lexicon.
    testsupport::TemporaryDirectory elsewhere;
    // Given a folder of its own, the store still takes the lexicon from the shared cache, and no
    // "kokoro" folder appears in that other place.
    RozuriZivModelStore french(elsewhere.path(), RozuriZivComputeUnits::cpuOnly(), RozuriZivVariant::french);
    const auto phonemizer = french.frenchG2PPipeline();
    EXPECT_TRUE(fs::exists(sharedFolder() / "fr_lexicon_cache.json"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "kokoro"));
    EXPECT_TRUE(log_.containsExactly("Loaded French G2P (2 lexicon entries)", platform::LogType::info));
    EXPECT_EQ(phonemizer->phonemize("chat"), "ʃˈa");
    EXPECT_EQ(french.frenchG2PPipeline(), phonemizer);
    french.cleanup();
    // The French phonemizer needs no load, so it can be requested again straight after cleanup().
    EXPECT_NE(french.frenchG2PPipeline(), phonemizer);

    // An unknown word goes to the shared multilingual model, fetched on first need; its
    // tokens are joined.
    EXPECT_FALSE(fs::exists(sharedFolder() / "MultilingualG2PEncoder.mlmodelc"));
    // The result is what the tiny fixture model emits, not a French pronunciation; it shows that
    // the model was asked and its tokens put together.
    EXPECT_EQ(french.frenchG2PPipeline()->phonemize("zut"), "bˈa");
    EXPECT_TRUE(fs::exists(sharedFolder() / "MultilingualG2PEncoder.mlmodelc" / "model.mil"));

    // The lexicon is required.
    RozuriZivModelStore broken(std::nullopt, RozuriZivComputeUnits::cpuOnly(), RozuriZivVariant::french);
    // An array is valid JSON but not a usable lexicon. French raises an error here, where Spanish
    // would go on with an empty lexicon.
    std::ofstream(sharedFolder() / "fr_lexicon_cache.json", std::ios::trunc) << "[]";
    EXPECT_THAT([&] { broken.frenchG2PPipeline(); }, ThrowsKind<RozuriZivError>(Kind::inputProcessingFailed));
}

}  // namespace
}  // namespace sonwright
