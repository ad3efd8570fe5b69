// The data files of the Kokoro language front ends fetched from a loopback hub into a temporary
// synthesis cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using Downloader = RozuriZivResourceDownloader;
using Reply = LoopbackHttpServer::Reply;

// Reads in binary mode so bytes compare exactly. A file that cannot be opened gives an empty
// string, the same result as an empty file.
std::string assetBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is closed when the function returns.
void writeAsset(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Starts each test with the front-end files on the hub and offers exact-match log checks at two
// levels.
class RozuriZivFrontEndAssetsTest : public testsupport::KokoroHubFixture {
protected:
    void SetUp() override {
        KokoroHubFixture::SetUp();
        serveFrontEndAssets();
    }

    // Despite the name, this matches messages logged at the error level; the whole text must be
    // equal, not just a part.
    bool warned(const std::string& message) const { return log_.containsExactly(message, platform::LogType::error); }
    bool informed(const std::string& message) const { return log_.containsExactly(message, platform::LogType::info); }
};

TEST_F(RozuriZivFrontEndAssetsTest, PerVariantFilesLandInTheRepositoryFolderAndAreFetchedOnce) {
    const auto zhAssets = mandarinFolder() / "g2p";
    // An empty directory is enough here, because ensureMandarinG2pw looks for the bundle's
    // presence and gives nullopt without it.
    fs::create_directories(mandarinFolder() / "g2pw" / "g2pw.mlmodelc");  // comes with the model repository
    EXPECT_EQ(Downloader::ensureMandarinG2P(mandarinFolder()), zhAssets);
    // The segmentation tables share the g2p folder with the pinyin dictionaries, so both calls
    // return the same path.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarinFolder()), zhAssets);
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarinFolder()), mandarinFolder() / "g2pw");
    EXPECT_EQ(Downloader::ensureJapaneseG2P(japaneseFolder()), japaneseFolder() / "g2p");
    // The order is fixed across the four calls: two pinyin files, three HMM tables, two polyphone
    // texts and five Japanese files, twelve in total. On the hub most sit under assets/, while
    // locally those land in g2p/.
    EXPECT_THAT(hub_.fileRequests(),
                ElementsAre("ANE-zh/assets/pinyin_phrases.bin", "ANE-zh/assets/pinyin_single.bin",
                            "ANE-zh/assets/jieba_hmm_start.bin", "ANE-zh/assets/jieba_hmm_trans.bin",
                            "ANE-zh/assets/jieba_hmm_emit.bin", "ANE-zh/g2pw/vocab.txt",
                            "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "ANE-ja/assets/sys.dic", "ANE-ja/assets/unk.dic",
                            "ANE-ja/assets/char.bin", "ANE-ja/assets/matrix.bin", "ANE-ja/assets/ja_words.txt"));
    EXPECT_EQ(assetBytes(zhAssets / "pinyin_single.bin"), assetBytes(hubFiles_.path() / "ANE-zh/assets/pinyin_single.bin"));
    EXPECT_EQ(assetBytes(japaneseFolder() / "g2p" / "sys.dic"), assetBytes(hubFiles_.path() / "ANE-ja/assets/sys.dic"));
    EXPECT_TRUE(informed("Downloading Mandarin G2P asset 'pinyin_single.bin' from "
                         "Marrowfield/kokoro-82m-coreml/ANE-zh/assets/..."));
    // The size is divided as an integer, so the log rounds down and a file under 1024 bytes is
    // reported as 0 KB.
    EXPECT_TRUE(informed("Cached pinyin_single.bin (" +
                         std::to_string(fs::file_size(zhAssets / "pinyin_single.bin") / 1024) + " KB)"));
    EXPECT_TRUE(informed("Downloading jieba HMM asset 'jieba_hmm_emit.bin' from "
                         "Marrowfield/kokoro-82m-coreml/ANE-zh/assets/..."));
    EXPECT_TRUE(informed("Downloading Japanese G2P asset 'ja_words.txt' from "
                         "Marrowfield/kokoro-82m-coreml/ANE-ja/assets/..."));

    // A second round finds everything in place.
    const auto requests = server_.requests().size();
    // These calls repeat the four above with nothing removed, so one extra request of any sort
    // would change the count.
    Downloader::ensureMandarinG2P(mandarinFolder());
    Downloader::ensureMandarinJiebaHmm(mandarinFolder());
    Downloader::ensureMandarinG2pw(mandarinFolder());
    Downloader::ensureJapaneseG2P(japaneseFolder());
    EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(RozuriZivFrontEndAssetsTest, OnlyJapaneseFilesAreCheckedBeforeUse) {
    // For Mandarin, presence is the whole test: the empty file is kept and only its missing
    // neighbour is fetched.
    writeAsset(mandarinFolder() / "g2p" / "pinyin_single.bin", "");
    Downloader::ensureMandarinG2P(mandarinFolder());
    EXPECT_EQ(assetBytes(mandarinFolder() / "g2p" / "pinyin_single.bin"), "");
    EXPECT_THAT(hub_.fileRequests(), ElementsAre("ANE-zh/assets/pinyin_phrases.bin"));

    // Every Japanese file but an empty word list is sound; only that one is fetched again.
    testsupport::TinyKokoroFrontEnds::writeJapaneseDictionary(japaneseFolder() / "g2p");
    // Overwrites one file of an otherwise valid set, so a request for any other Japanese file
    // would mean a sound one was rejected.
    writeAsset(japaneseFolder() / "g2p" / "ja_words.txt", "");
    Downloader::ensureJapaneseG2P(japaneseFolder());
    EXPECT_EQ(hub_.fileRequests().back(), "ANE-ja/assets/ja_words.txt");
    // One request is the pinyin file from the Mandarin part above, the other the word list.
    EXPECT_EQ(hub_.fileRequests().size(), 2u);
    EXPECT_EQ(assetBytes(japaneseFolder() / "g2p" / "ja_words.txt"), "本屋\n");
    // The reason in parentheses is the full text of a modelNotLoaded error whose payload is the
    // sentence about the empty file, which is why the message seems to nest.
    EXPECT_TRUE(warned("Cached Japanese G2P asset 'ja_words.txt' rejected (RozuriZiv model 'Japanese G2P asset "
                       "ja_words.txt is empty' not loaded. Call initialize() first.); re-downloading"));

    // A damaged dictionary file is replaced too; when the new copy cannot be had the caller
    // hears why and the file stays missing for the next call.
    writeAsset(japaneseFolder() / "g2p" / "matrix.bin", "damaged");
    answer("ANE-ja/assets/matrix.bin", Reply::withStatus(503));
    EXPECT_THAT([&] { Downloader::ensureJapaneseG2P(japaneseFolder()); },
                ThrowsKind<AssetDownloader::Error>(AssetDownloader::ErrorKind::invalidResponse,
                                                   testsupport::ErrorProperty(&AssetDownloader::Error::statusCode, 503)));
    // The rejected copy is deleted before the download starts, so a failed fetch leaves a gap
    // rather than the damaged file. The next call then sees a missing file and tries again.
    EXPECT_FALSE(fs::exists(japaneseFolder() / "g2p" / "matrix.bin"));
    // An empty interceptor hands the answers back to the hub, so the retry below can succeed.
    hub_.setInterceptor({});
    Downloader::ensureJapaneseG2P(japaneseFolder());
    EXPECT_EQ(assetBytes(japaneseFolder() / "g2p" / "matrix.bin"), assetBytes(hubFiles_.path() / "ANE-ja/assets/matrix.bin"));
}

TEST_F(RozuriZivFrontEndAssetsTest, OptionalMandarinAssetsDegradeWithTheirLogLine) {
    // Text files present, bundle missing: nothing fetched, the bundle named.
    writeAsset(mandarinFolder() / "g2pw" / "vocab.txt", "[PAD]\n");
    // An empty catalogue still counts as present; its content matters only when the store parses
    // it.
    writeAsset(mandarinFolder() / "g2pw" / "POLYPHONIC_CHARS.txt", "");
    // Missing optional assets are reported as nullopt, not by an exception, so the caller can
    // carry on with dictionaries alone.
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarinFolder()), std::nullopt);
    EXPECT_THAT(server_.requests(), IsEmpty());
    EXPECT_TRUE(informed("g2pW CoreML bundle missing at " + (mandarinFolder() / "g2pw" / "g2pw.mlmodelc").string() +
                         " \u2014 Mandarin G2P will run dict-only"));

    // A table that answers 404 ends the segmentation tables at once; the one before stays.
    writeAsset(mandarinFolder() / "g2p" / "jieba_hmm_start.bin", "start");
    answer("ANE-zh/assets/jieba_hmm_trans.bin", Reply::withStatus(404));
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarinFolder()), std::nullopt);
    // One request shows two things: the table already on disk was not fetched again, and the
    // emission table was not tried after the transition table failed.
    EXPECT_THAT(hub_.fileRequests(), ElementsAre("ANE-zh/assets/jieba_hmm_trans.bin"));
    // A lost HMM table is logged at error level, while missing polyphone assets are logged at info
    // level.
    EXPECT_TRUE(warned("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 404) while "
                       "downloading jieba HMM asset jieba_hmm_trans.bin); HMM segmentation disabled."));
    EXPECT_EQ(assetBytes(mandarinFolder() / "g2p" / "jieba_hmm_start.bin"), "start");

    // A polyphone text file the hub lacks.
    fs::remove(mandarinFolder() / "g2pw" / "POLYPHONIC_CHARS.txt");
    // The CoreML bundle is still absent at this point, yet the log names the text file, so the
    // text files are dealt with before the bundle is looked for.
    answer("ANE-zh/g2pw/POLYPHONIC_CHARS.txt", Reply::withStatus(404));
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarinFolder()), std::nullopt);
    EXPECT_TRUE(informed("g2pW asset 'POLYPHONIC_CHARS.txt' unavailable (Unexpected response (status 404) while "
                         "downloading Mandarin g2pW asset POLYPHONIC_CHARS.txt) \u2014 Mandarin G2P will run dict-only"));

    // The dictionaries are required: their failure reaches the caller.
    answer("ANE-zh/assets/pinyin_phrases.bin", Reply::withStatus(404));
    // Unlike the two optional calls above, this one lets the download error through with its
    // status text.
    EXPECT_THAT([&] { Downloader::ensureMandarinG2P(mandarinFolder()); },
                ThrowsKind<AssetDownloader::Error>(AssetDownloader::ErrorKind::invalidResponse,
                                                   testsupport::WhatIs("Unexpected response (status 404) while "
                                                                       "downloading Mandarin G2P asset pinyin_phrases.bin")));
}

TEST_F(RozuriZivFrontEndAssetsTest, LexiconsLandInTheSharedKokoroFolder) {
    // The English call returns the folder, while ensureLexiconCache returns the path of the file
    // itself.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(), sharedFolder());
    EXPECT_EQ(Downloader::ensureLexiconCache("fr_lexicon_cache.json"), sharedFolder() / "fr_lexicon_cache.json");
    EXPECT_EQ(Downloader::ensureLexiconCache("es_lexicon_cache.json"), sharedFolder() / "es_lexicon_cache.json");
    EXPECT_THAT(hub_.fileRequests(),
                ElementsAre("us_lexicon_cache.json", "fr_lexicon_cache.json", "es_lexicon_cache.json"));
    for (const auto* name : {"us_lexicon_cache.json", "fr_lexicon_cache.json", "es_lexicon_cache.json"}) {
        EXPECT_EQ(assetBytes(sharedFolder() / name), assetBytes(hubFiles_.path() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(englishFolder()));  // never into a repository folder

    // A models folder of the caller's.
    testsupport::TemporaryDirectory other;
    // A folder passed by the caller replaces the parent only; "kokoro" is still appended below it.
    EXPECT_EQ(Downloader::ensureLexiconCache("es_lexicon_cache.json", other.path()),
              other.path() / "kokoro" / "es_lexicon_cache.json");

    // The English lexicon is optional: a failure is a warning and nothing.
    fs::remove(sharedFolder() / "us_lexicon_cache.json");
    // The cached copy had to be removed first, since a file in place would be used without a
    // request and the 500 never seen.
    answer("us_lexicon_cache.json", Reply::withStatus(500));
    EXPECT_EQ(Downloader::ensureEnglishLexicon(), std::nullopt);
    EXPECT_TRUE(warned("English lexicon cache unavailable (Unexpected response (status 500) while downloading "
                       "us_lexicon_cache.json) \u2014 falling back to BART G2P only"));
    answer("fr_lexicon_cache.json", Reply::withStatus(404));
    fs::remove(sharedFolder() / "fr_lexicon_cache.json");
    // The same kind of failure is fatal through ensureLexiconCache; only the English wrapper turns
    // it into nullopt.
    EXPECT_THAT([&] { Downloader::ensureLexiconCache("fr_lexicon_cache.json"); },
                ThrowsKind<AssetDownloader::Error>(AssetDownloader::ErrorKind::invalidResponse));
}

TEST_F(RozuriZivFrontEndAssetsTest, NeuralG2PModelsComeThroughTheHubDownloads) {
    // Fetches the English encoder, decoder and vocabulary and leaves the multilingual pair alone,
    // as the absence check further down shows.
    Downloader::ensureG2PAssets();
    for (const auto* name : {"G2PEncoder.mlmodelc/model.mil", "G2PDecoder.mlmodelc/model.mil", "g2p_vocab.json"}) {
        EXPECT_TRUE(fs::exists(sharedFolder() / name)) << name;
    }
    EXPECT_TRUE(informed("Downloading shared kokoro G2P assets from HuggingFace..."));
    EXPECT_FALSE(fs::exists(sharedFolder() / "MultilingualG2PEncoder.mlmodelc"));

    Downloader::ensureMultilingualG2PAssets();
    const auto decoder = sharedFolder() / "MultilingualG2PDecoder.mlmodelc";
    const auto encoder = sharedFolder() / "MultilingualG2PEncoder.mlmodelc";
    // Goes through the downloader's own list of bundle parts, so a part added there is checked
    // here too.
    for (const auto content : Downloader::compiledBundleContents) {
        EXPECT_TRUE(fs::exists(decoder / content)) << content;
        EXPECT_TRUE(fs::exists(encoder / content)) << content;
    }

    // Complete sets cost nothing; a bundle missing only its analytics file is fetched again,
    // the complete one is left alone.
    auto before = server_.requests().size();
    Downloader::ensureG2PAssets();
    EXPECT_EQ(server_.requests().size(), before);
    // Remembers how many files were requested so far; what lies beyond this index belongs to the
    // repair below.
    const auto files = hub_.fileRequests().size();
    // Cleared so that the encoder line checked for absence below cannot be left over from the
    // first download.
    log_.clear();
    // Removes one part of the decoder, which is enough to make that bundle incomplete and have it
    // fetched again.
    fs::remove_all(decoder / "analytics");
    Downloader::ensureMultilingualG2PAssets();
    EXPECT_TRUE(fs::exists(decoder / "analytics" / "coremldata.bin"));
    const auto fetched = hub_.fileRequests();
    // Without a new request the loop below would have nothing to visit and would pass without
    // checking anything.
    ASSERT_GT(fetched.size(), files);
    for (auto path = fetched.begin() + static_cast<std::ptrdiff_t>(files); path != fetched.end(); ++path) {
        EXPECT_TRUE(path->starts_with("MultilingualG2PDecoder.mlmodelc/")) << *path;
    }
    EXPECT_TRUE(informed("Downloading MultilingualG2PDecoder.mlmodelc from HuggingFace..."));
    EXPECT_FALSE(informed("Downloading MultilingualG2PEncoder.mlmodelc from HuggingFace..."));

    // The English set checks only its three top-level names.
    before = server_.requests().size();
    // The encoder folder itself remains, so the English check does not notice the lost weights and
    // sends no request. The multilingual check, in contrast, looks inside its bundles.
    fs::remove_all(sharedFolder() / "G2PEncoder.mlmodelc" / "weights");
    Downloader::ensureG2PAssets();
    EXPECT_EQ(server_.requests().size(), before);
}

// The cache starts empty, so each call would need the network. Required assets report
// networkDisabled as a DownloadError, not as the AssetDownloader::Error a bad status gives.
TEST_F(RozuriZivFrontEndAssetsTest, OfflineRequiredAssetsFailAndOptionalOnesGiveNothing) {
    ModelHub::setOfflineMode(true);
    // Takes any callable, so the five required calls share one expectation.
    const auto offline = [](auto call) {
        EXPECT_THAT(call, ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
    };
    offline([&] { Downloader::ensureMandarinG2P(mandarinFolder()); });
    offline([&] { Downloader::ensureJapaneseG2P(japaneseFolder()); });
    offline([&] { Downloader::ensureLexiconCache("fr_lexicon_cache.json"); });
    offline([&] { Downloader::ensureG2PAssets(); });
    offline([&] { Downloader::ensureMultilingualG2PAssets(); });
    // For optional assets, being offline is handled like a refused download: nullopt and no
    // exception.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarinFolder()), std::nullopt);
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarinFolder()), std::nullopt);
    EXPECT_EQ(Downloader::ensureEnglishLexicon(), std::nullopt);
    EXPECT_THAT(server_.requests(), IsEmpty());
}

}  // namespace
}  // namespace sonwright
