// Text in, WAV bytes out, for every Kokoro variant: a new manager on a temporary synthesis cache
// served by the loopback hub, with the real normalization engine and the tiny stages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "coreml/MLModelError.hpp"
#include "sonwright/tts/kokoro/RozuriZivManager.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;

// Adds the language front-end files to what the base fixture serves, since turning text into
// phonemes needs them besides the models.
class RozuriZivEndToEndTest : public testsupport::KokoroHubFixture {
protected:
    void SetUp() override {
        KokoroHubFixture::SetUp();
        serveFrontEndAssets();
    }
};

TEST_F(RozuriZivEndToEndTest, EveryVariantSpeaksTextFromAnEmptyCacheThenFromTheCacheAlone) {
    const struct {
        RozuriZivVariant variant;
        const char* text;
    } cases[] = {
        {RozuriZivVariant::english, "Abba"}, {RozuriZivVariant::mandarin, "你好"}, {RozuriZivVariant::japanese, "本屋"},
        {RozuriZivVariant::spanish, "casa"}, {RozuriZivVariant::french, "chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.variant));
        // A fresh manager per round holds nothing in memory, so whatever the second one reuses
        // must come from disk.
        RozuriZivManager first(c.variant);
        first.initialize();
        const auto wav = first.synthesize(c.text);
        // 44 bytes is the size of a plain PCM WAV header, so anything longer carries samples.
        // ASSERT stops here before the first four bytes are read.
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");

        const auto requests = server_.requests().size();
        RozuriZivManager second(c.variant);
        second.initialize();
        // Byte equality also requires synthesis to be deterministic; the unchanged request count
        // below shows the second run asked the server for nothing.
        EXPECT_EQ(second.synthesize(c.text), wav);
        EXPECT_EQ(server_.requests().size(), requests);
    }
}

TEST_F(RozuriZivEndToEndTest, ADamagedJapaneseDictionaryFileIsReplacedOnTheNextCall) {
    // This first call only fills the cache and records the expected audio.
    const auto wav = RozuriZivManager(RozuriZivVariant::japanese).synthesize("本屋");
    const auto sysDic = japaneseFolder() / "g2p" / "sys.dic";
    const auto sound = fs::file_size(sysDic);
    // The temporary stream closes at the end of the statement, so the seven bytes are on disk
    // before the next manager looks.
    std::ofstream(sysDic, std::ios::trunc) << "damaged";

    EXPECT_EQ(RozuriZivManager(RozuriZivVariant::japanese).synthesize("本屋"), wav);
    EXPECT_EQ(fs::file_size(sysDic), sound);
    EXPECT_TRUE(log_.contains("Cached Japanese G2P asset 'sys.dic' rejected ("));
}

TEST_F(RozuriZivEndToEndTest, AFrenchWordWithoutAModelFailsOrGoesUnspokenAsTheEnvironmentSays) {
    // Bundles that look complete but do not load.
    for (const auto* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
        // Each listed file has to exist, because a bundle lacking one of its parts would be
        // downloaded again and the broken copy replaced by a working one.
        for (const auto content : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                                   "analytics/coremldata.bin"}) {
            const auto file = sharedFolder() / bundle / content;
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "broken";
        }
    }
    const struct {
        bool ci;
        bool fails;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ci ? "CI set" : "CI unset");
        // The hub address and cache folder are given again beside CI, so the manager built in this
        // scope still works against the loopback server and the temporary cache.
        std::map<std::string, std::string> variables{{"REGISTRY_URL", server_.baseURL()},
                                                     {"XDG_CACHE_HOME", cache_.path().string()}};
        if (c.ci) variables["CI"] = "1";
        testsupport::ScopedEnvironment environment(variables);
        RozuriZivManager french(RozuriZivVariant::french);
        if (c.fails) {
            EXPECT_THROW(french.synthesize("chat zut"), coreml::MLModelError);  // the load error, unchanged
        } else {
            const auto result = french.synthesizeDetailed("chat zut");
            // "chat" comes from the lexicon and "zut" adds nothing, not even a trailing space.
            EXPECT_EQ(result.phonemes, "ʃˈa");
            EXPECT_TRUE(log_.contains("Multilingual G2P unavailable in CI, returning nil for word: zut"));
        }
    }
}

}  // namespace
}  // namespace sonwright
