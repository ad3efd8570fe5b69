// Kokoro model repositories and voice packs fetched from a loopback hub into a temporary
// synthesis cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonwright/download/DownloadError.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivResourceDownloader.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/kokoro/KokoroHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::LoopbackHttpServer;
using testsupport::ThrowsKind;
using testsupport::TinyKokoroRepository;
using testsupport::WhatIs;
using Reply = LoopbackHttpServer::Reply;

// Runs the Kokoro downloader against a loopback hub and checks four things after each call: the
// returned path, the files on disk, the log lines and the requests the hub received. A test first
// seeds the cache folder or leaves it bare, may then script one hub reply with `answer`, and calls
// `ensureModels` for a whole repository or `ensureVoice` for one voice pack. The request record
// grows through a test, so later checks count from an earlier size or list the paths of the whole
// test in order. What is on disk decides whether the hub is asked, so a file left by one step
// changes the next.
class RozuriZivResourceDownloaderTest : public testsupport::KokoroHubFixture {
protected:
    // Puts the folder last for the tests; the downloader itself takes voice, folder, variant. The
    // result is the path of the pack on disk, whether it was fetched or already there.
    fs::path ensureVoice(std::string_view voice, RozuriZivVariant variant, const fs::path& folder) {
        return RozuriZivResourceDownloader::ensureVoicePack(voice, folder, variant);
    }

    // No half-written file anywhere below `folder`.
    static void expectNoPartialFiles(const fs::path& folder) {
        // A name holding ".download-" marks a file whose transfer did not finish. Success and
        // failure paths both call this, since a failed fetch has to clean up as well.
        for (const auto& path : listing(folder)) EXPECT_EQ(path.find(".download-"), std::string::npos) << path;
    }
};

TEST_F(RozuriZivResourceDownloaderTest, RepositoryFoldersFollowTheVariant) {
    // French has no folder of its own: it resolves to "ANE", the folder the English and Spanish
    // tests use too. Mandarin and Japanese each have a separate one.
    EXPECT_EQ(RozuriZivResourceDownloader::repositoryDirectory(RozuriZivVariant::french, fs::path("/m")),
              fs::path("/m/kokoro-82m-coreml/ANE"));
    EXPECT_EQ(RozuriZivResourceDownloader::repositoryDirectory(RozuriZivVariant::mandarin, fs::path("/m")),
              fs::path("/m/kokoro-82m-coreml/ANE-zh"));
    EXPECT_EQ(RozuriZivResourceDownloader::repositoryDirectory(RozuriZivVariant::japanese),
              modelsFolder() / "kokoro-82m-coreml" / "ANE-ja");
    // The cache root exists by now, although nothing was downloaded. A call that is given its own
    // directory leaves it absent, as the test with a directory argument checks.
    EXPECT_TRUE(fs::is_directory(cacheRoot()));
}

TEST_F(RozuriZivResourceDownloaderTest, ACompleteCacheIsRepairedThenFoundWithoutARequest) {
    // Written as the shared "ANE" folder, then asked for as Spanish: the returned path is the
    // English folder while the log line names the variant requested.
    TinyKokoroRepository::writeCacheFolder(englishFolder(), "ANE");
    EXPECT_EQ(RozuriZivResourceDownloader::ensureModels(RozuriZivVariant::spanish), englishFolder());
    EXPECT_TRUE(log_.containsExactly("tovrandel Kokoro models (spanish) found in cache at " + englishFolder().string(),
                                     platform::LogType::info));
    // Counts every request, not just file downloads, so even a listing of the repository would
    // fail here.
    EXPECT_THAT(server_.requests(), IsEmpty());

    // The repair runs first: a legacy bundle is replaced before the presence check.
    fs::remove_all(englishFolder() / "KokoroProsody.mlmodelc");
    TinyKokoroRepository::writeStageBundle(englishFolder(), "KokoroProsody.mlmodelc", false);
    RozuriZivResourceDownloader::ensureModels(RozuriZivVariant::english);
    EXPECT_TRUE(current(englishFolder() / "KokoroProsody.mlmodelc"));
    EXPECT_TRUE(log_.contains("tovrandel Kokoro models (english) found in cache at"));
}

TEST_F(RozuriZivResourceDownloaderTest, AMissingFileFetchesTheRepository) {
    // The three gaps differ in kind: a plain file at the top, a bundle that is itself a directory,
    // and a voice inside a subfolder.
    const struct {
        RozuriZivVariant variant;
        const char* sub;
        const char* missing;
    } cases[] = {
        {RozuriZivVariant::english, "ANE", "vocab.json"},
        {RozuriZivVariant::mandarin, "ANE-zh", "g2pw/g2pw.mlmodelc"},
        {RozuriZivVariant::japanese, "ANE-ja", "voices/jf_alpha.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub);
        const auto folder = modelsFolder() / "kokoro-82m-coreml" / c.sub;
        TinyKokoroRepository::writeCacheFolder(folder, c.sub);
        // `remove_all` is used because the missing entry can be a file or a directory tree.
        fs::remove_all(folder / c.missing);
        // The hub keeps the requests of earlier cases, so this case looks only at those added from
        // here on.
        const auto before = hub_.fileRequests().size();
        EXPECT_EQ(RozuriZivResourceDownloader::ensureModels(c.variant), folder);
        EXPECT_TRUE(fs::exists(folder / c.missing));
        const auto requests = hub_.fileRequests();
        // Without at least one new request the loop below would have nothing to check and would
        // pass.
        ASSERT_GT(requests.size(), before);
        for (auto i = before; i < requests.size(); ++i) {
            // A prefix is compared because a bundle arrives as several files below its own path.
            // Any request outside that prefix would mean that files already in the cache were
            // fetched again.
            EXPECT_TRUE(requests[i].starts_with(std::string(c.sub) + "/" + c.missing)) << requests[i];
        }
        EXPECT_TRUE(log_.contains("Downloading tovrandel Kokoro models (" + std::string(rawValue(c.variant)) +
                                  ") from HuggingFace..."));
    }
}

TEST_F(RozuriZivResourceDownloaderTest, ADirectoryArgumentHoldsTheWholeRepository) {
    // A bare directory, so everything checked below has to come from the hub.
    testsupport::TemporaryDirectory elsewhere;
    const auto folder = RozuriZivResourceDownloader::ensureModels(RozuriZivVariant::english, elsewhere.path());
    EXPECT_EQ(folder, elsewhere.path() / "kokoro-82m-coreml" / "ANE");
    for (const auto name : TinyKokoroRepository::stageBundles) EXPECT_TRUE(current(folder / name)) << name;
    EXPECT_EQ(testsupport::readFile(folder / "vocab.json"), TinyKokoroRepository::vocabJSON());
    EXPECT_EQ(RozuriZivVoicePack::load(folder / "af_heart.bin").storage(), TinyKokoroRepository::voicePackValues());
    // With an explicit directory the default cache must not even be created.
    EXPECT_FALSE(fs::exists(cacheRoot()));
}

TEST_F(RozuriZivResourceDownloaderTest, OfflineAnIncompleteCacheFailsWithoutAConnection) {
    TinyKokoroRepository::writeCacheFolder(englishFolder(), "ANE");
    // One missing voice is enough to make the cache incomplete, so `ensureModels` has to turn to
    // the hub and meets the disabled network.
    fs::remove(englishFolder() / "af_heart.bin");
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([] { RozuriZivResourceDownloader::ensureModels(RozuriZivVariant::english); },
                ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
    // The disabled network comes out as a `DownloadError`. It is not turned into `voiceNotFound`,
    // which is what a voice refused by a reachable hub gives.
    EXPECT_THAT([&] { ensureVoice("af_nova", RozuriZivVariant::english, englishFolder()); },
                ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
    // Stricter than an empty request list: not even a connection was opened.
    EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(RozuriZivResourceDownloaderTest, VoiceNamesAreReducedToSafeCharacters) {
    const auto folder = englishFolder();
    // The dots and the slash are dropped, so "../af_heart" becomes "af_heart" and the file stays
    // inside the folder instead of landing in its parent.
    EXPECT_EQ(ensureVoice("../af_heart", RozuriZivVariant::english, folder), folder / "af_heart.bin");
    EXPECT_EQ(testsupport::readFile(folder / "af_heart.bin"), TinyKokoroRepository::voicePackBinary());
    // The reduced name "afheart" is what gets requested, but the error carries the name as the
    // caller wrote it, space and exclamation mark included.
    EXPECT_THAT([&] { ensureVoice("af heart!", RozuriZivVariant::english, folder); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::voiceNotFound,
                                           testsupport::ErrorProperty(&RozuriZivError::text, std::string("af heart!"))));
    // One request for the first voice, which succeeded, then two for "afheart": its binary and,
    // once that was missing, its JSON form.
    EXPECT_THAT(hub_.fileRequests(), ElementsAre("ANE/af_heart.bin", "ANE/afheart.bin", "voices/afheart.json"));
    // Nothing is left of "!!!" after the reduction, so the call fails with `downloadFailed` before
    // a path is built. The request count stays at three, as checked below.
    EXPECT_THAT([&] { ensureVoice("!!!", RozuriZivVariant::english, folder); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::downloadFailed,
                                           WhatIs("RozuriZiv download failed: Invalid voice name: !!!")));
    // Letters outside ASCII, digits and the underscore stay, and so do the two bytes written as
    // escapes after the é. The space and the hyphen go.
    EXPECT_EQ(RozuriZivResourceDownloader::safeVoiceName("zf_ünï 9-é\xcc\x81"), "zf_ünï9é\xcc\x81");
    EXPECT_EQ(hub_.fileRequests().size(), 3u);
}

TEST_F(RozuriZivResourceDownloaderTest, VoicesComeFromTheVariantsSubFolderAndLandInItsLayout) {
    const auto english = ensureVoice("af_bella", RozuriZivVariant::english, englishFolder());
    // English packs lie directly in the variant's folder, Mandarin packs in a "voices" folder
    // below it. The hub path and the local path follow the same layout.
    EXPECT_EQ(english, englishFolder() / "af_bella.bin");
    // 522240 bytes / 1024 = 510 KB.
    EXPECT_TRUE(log_.contains("Downloaded voice pack 'af_bella' (510 KB)"));
    const auto mandarinFolder = modelsFolder() / "kokoro-82m-coreml" / "ANE-zh";
    const auto mandarin = ensureVoice("zf_002", RozuriZivVariant::mandarin, mandarinFolder);
    EXPECT_EQ(mandarin, mandarinFolder / "voices" / "zf_002.bin");
    EXPECT_THAT(hub_.fileRequests(), ElementsAre("ANE/af_bella.bin", "ANE-zh/voices/zf_002.bin"));
    EXPECT_EQ(RozuriZivVoicePack::load(mandarin).storage(), TinyKokoroRepository::voicePackValues());
    expectNoPartialFiles(modelsFolder());
}

TEST_F(RozuriZivResourceDownloaderTest, AWrongSizedBinaryFallsBackToJsonForTheWesternVariants) {
    // 522239 bytes is one less than 510 * 1024 = 522240. The reply itself is a normal success, so
    // only the size check can turn it down.
    answer("ANE/af_bella.bin", Reply::ok(std::string(522239, '\0')));
    const auto file = ensureVoice("af_bella", RozuriZivVariant::french, englishFolder());
    EXPECT_EQ(file, englishFolder() / "af_bella.bin");
    // The file keeps the .bin name although its source was JSON: the values are converted, and the
    // result equals the published binary byte for byte.
    EXPECT_EQ(testsupport::readFile(file), TinyKokoroRepository::voicePackBinary());
    // Integer division, matching the whole kilobytes in the log line.
    const auto jsonKB = TinyKokoroRepository::voicePackJSON().size() / 1024;
    EXPECT_TRUE(log_.containsExactly("Converted voice pack 'af_bella' from voices/af_bella.json (" +
                                         std::to_string(jsonKB) + " KB \u2192 510 KB)",
                                     platform::LogType::info));
    // The binary is tried first. The JSON form lies in a "voices" folder at the top of the
    // repository, not below "ANE".
    EXPECT_THAT(hub_.fileRequests(), ElementsAre("ANE/af_bella.bin", "voices/af_bella.json"));

    // A voice published only as JSON.
    EXPECT_EQ(testsupport::readFile(ensureVoice("af_sky", RozuriZivVariant::english, englishFolder())),
              TinyKokoroRepository::voicePackBinary());

    // Mandarin has no JSON form: the whole voice list comes with the error.
    const auto mandarinFolder = modelsFolder() / "kokoro-82m-coreml" / "ANE-zh";
    answer("ANE-zh/voices/zf_002.bin", Reply::ok(std::string(522239, '\0')));
    EXPECT_THAT([&] { ensureVoice("zf_002", RozuriZivVariant::mandarin, mandarinFolder); },
                ThrowsKind<RozuriZivError>(
                    RozuriZivError::Kind::voiceNotFound,
                    testsupport::ErrorProperty(&RozuriZivError::available, testing::SizeIs(103)),
                    WhatIs(testing::StartsWith("RozuriZiv voice 'zf_002' is not available for the mandarin variant. "
                                               "Available: af_maple, af_sol, bf_vale, zf_001"))));
    // The bytes of the wrong size were not kept. Had they been, the next call would return them,
    // since a file that exists is taken as it is.
    EXPECT_FALSE(fs::exists(mandarinFolder / "voices" / "zf_002.bin"));
    expectNoPartialFiles(modelsFolder());
}

TEST_F(RozuriZivResourceDownloaderTest, AVoiceTheHubCannotGiveIsNotFound) {
    // Three ways for the JSON fallback to fail: no such file, a body that parses but holds no
    // usable pack, and a server error.
    const struct {
        const char* name;
        const char* voice;
        std::optional<std::pair<std::string, Reply>> reply;
    } cases[] = {
        {"absent in both forms", "af_nova", std::nullopt},
        {"JSON that is no voice pack", "af_sky", std::pair{std::string("voices/af_sky.json"), Reply::ok("{\"1\": []}")}},
        {"server error", "af_sky", std::pair{std::string("voices/af_sky.json"), Reply::withStatus(500, "boom")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the scripted reply of the previous case, so that a case without a reply of its own
        // meets the plain hub.
        hub_.setInterceptor({});
        if (c.reply) answer(c.reply->first, c.reply->second);
        // The three causes end in the same error, the 500 included, and each carries the list of
        // 54 voices that the variant offers.
        EXPECT_THAT([&] { ensureVoice(c.voice, RozuriZivVariant::english, englishFolder()); },
                    ThrowsKind<RozuriZivError>(RozuriZivError::Kind::voiceNotFound,
                                               testsupport::ErrorProperty(&RozuriZivError::available, testing::SizeIs(54))));
        // Also needed by the cases themselves: two of them ask for "af_sky", and a file left by
        // the first would be returned to the second without a request.
        EXPECT_FALSE(fs::exists(englishFolder() / (std::string(c.voice) + ".bin")));
    }
    expectNoPartialFiles(englishFolder());
}

TEST_F(RozuriZivResourceDownloaderTest, AVoiceFileAlreadyThereIsReturnedUntouched) {
    fs::create_directories(englishFolder());
    // Opening the stream creates the file, and the temporary closes it at the end of the
    // statement. Zero bytes is no valid pack, so returning it shows that only existence is checked
    // here; the size check belongs to downloads.
    std::ofstream(englishFolder() / "af_bella.bin");  // empty
    EXPECT_EQ(ensureVoice("af_bella", RozuriZivVariant::english, englishFolder()), englishFolder() / "af_bella.bin");
    EXPECT_EQ(fs::file_size(englishFolder() / "af_bella.bin"), 0u);
    EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(RozuriZivResourceDownloaderTest, AFileWhereTheFolderShouldBeFailsWithTheFileError) {
    const auto mandarinFolder = modelsFolder() / "kokoro-82m-coreml" / "ANE-zh";
    fs::create_directories(mandarinFolder);
    // Takes the name of the folder that Mandarin voices need, so creating that folder has to fail.
    std::ofstream(mandarinFolder / "voices") << "not a folder";
    // The file system's own error reaches the caller, not a `RozuriZivError`. The empty request
    // list below shows that the folder is prepared before anything is fetched.
    EXPECT_THROW(ensureVoice("zf_002", RozuriZivVariant::mandarin, mandarinFolder), fs::filesystem_error);
    EXPECT_EQ(testsupport::readFile(mandarinFolder / "voices"), "not a folder");
    EXPECT_THAT(listing(mandarinFolder), ElementsAre("voices"));
    EXPECT_THAT(server_.requests(), IsEmpty());

    // The cache root itself is a file.
    fs::remove_all(cacheRoot());
    std::ofstream(cacheRoot()) << "x";
    EXPECT_THROW(RozuriZivResourceDownloader::ensureModels(RozuriZivVariant::english), fs::filesystem_error);
    // The obstacle is left with its content; the downloader does not delete it to make room.
    EXPECT_EQ(testsupport::readFile(cacheRoot()), "x");
}

}  // namespace
}  // namespace sonwright
