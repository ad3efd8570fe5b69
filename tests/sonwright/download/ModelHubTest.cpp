/*
 * Runs the model downloader end to end against a local HTTP server and judges it by the files left
 * in a temporary folder, the requests the server saw and the kind and fields of the error thrown.
 * The fixture fills a fake repository, points REGISTRY_URL at the server, and resets the registry
 * and the offline switch around each test, since both are static state that would carry over. A
 * test may then replace a listing or install an interceptor before it calls ModelHub. Request logs
 * grow over a whole test, so checks on a second run start from a count taken before it.
 */
#include "sonwright/download/ModelHub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "DownloadTestSupport.hpp"
#include "FakeHub.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testing::HasSubstr;
using testing::Lt;
using testing::Not;
using testing::SizeIs;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace fs = std::filesystem;
using sonwright::DownloadConfig;
using sonwright::DownloadError;
using sonwright::DownloadProgress;
using sonwright::ModelHub;
using sonwright::Repo;
using testsupport::FakeHub;
using testsupport::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

namespace {

// Gives repeatable bytes in which a misplaced piece shows. The factor 7 alone would repeat the
// same 26 letters for ever, so a shift by 26 bytes would go unnoticed; the i / 251 term moves the
// sequence on by one letter every 251 bytes. Index 0 gives 'a', index 1 gives 'h', and index 251
// gives (1757 + 1) % 26 = 16, which is 'q'.
std::string patternedBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Every regular file below `root`, relative to it.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> files;
    // The iterator throws when root does not exist, so callers need a folder that was created.
    // Empty folders do not show up in the result, because just regular files are collected.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare against literal lists,
    // which must therefore be written in sorted order too.
    std::sort(files.begin(), files.end());
    return files;
}

// The streaming end-of-utterance repository: the 160 ms flavour lives under "160ms", its
// vocabulary only at the repository top.
class ModelHubTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so REGISTRY_URL already names the local server when
    // the registry is reset.
    void SetUp() override {
        sonwright::ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        hub.setFile("160ms/streaming_encoder.mlmodelc/coremldata.bin", "enc-data");
        hub.setFile("160ms/streaming_encoder.mlmodelc/weights/weight.bin", weights);
        hub.setFile("160ms/decoder.mlmodelc/coremldata.bin", "dec-data");
        hub.setFile("160ms/joint_decision.mlmodelc/coremldata.bin", "joint-data");
        // A decoy: this bundle lies in the wanted folder but is not a required model, so a plain
        // download must leave it out.
        hub.setFile("160ms/Other.mlmodelc/coremldata.bin", "unwanted");
        hub.setFile("160ms/config.json", "{}");
        hub.setFile("320ms/decoder.mlmodelc/coremldata.bin", "other flavour");
        hub.setFile("vocab.json", R"({"0":"a"})");
        hub.setFile("README.md", "readme");
        // Small pages force the listing code to follow page links: the five direct entries of
        // 160ms do not fit on one page of two.
        hub.setPageSize(2);
    }
    // Runs even after a failed assertion, so a test that switched offline mode on cannot make the
    // next one fail.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        sonwright::ModelRegistry::resetForTesting();
    }

    fs::path cache() const { return dir / "cache"; }
    // A normal download stores below the repository's own folder name, while downloadSubdirectory
    // writes straight below cache().
    fs::path repoFolder() const { return cache() / "parakeet-eou-streaming/160ms"; }
    // Passes no variant and no extra required names, so the set of files is the repository's
    // default one.
    void download(const sonwright::DownloadProgressHandler& handler = {}) {
        ModelHub::download(Repo::parakeetEou160, cache(), std::nullopt, {}, config, handler);
    }

    const std::string weights = patternedBytes(6000);
    // Declaration order matters from here on: hub takes a reference to the server, and environment
    // reads its base URL, so the server must be constructed first. It is also destroyed after both
    // of them.
    LoopbackHttpServer server;
    FakeHub hub{server, "Marrowfield/parakeet-realtime-eou-120m-coreml"};
    testsupport::TemporaryDirectory dir;
    testsupport::ScopedEnvironment environment{{{"REGISTRY_URL", server.baseURL()}}};
    testsupport::LogCapture log;
    testsupport::RecordingSleeper sleeper;
    DownloadConfig config{10.0, 0, 0.0, 4};
};

// What a default download leaves behind, in the order filesBelow returns it. config.json is here
// although it is no required model, and vocab.json is here although the hub holds it at the
// repository top and not under 160ms.
const std::vector<std::string> expectedFiles{"config.json",
                                             "decoder.mlmodelc/coremldata.bin",
                                             "joint_decision.mlmodelc/coremldata.bin",
                                             "streaming_encoder.mlmodelc/coremldata.bin",
                                             "streaming_encoder.mlmodelc/weights/weight.bin",
                                             "vocab.json"};

TEST_F(ModelHubTest, DownloadsASubPathRepositoryOverPagesWithTheRootFallback) {
    std::vector<DownloadProgress> progress;
    download([&progress](const DownloadProgress& p) { progress.push_back(p); });
    EXPECT_EQ(filesBelow(repoFolder()), expectedFiles);
    EXPECT_EQ(testsupport::readFile(repoFolder() / "streaming_encoder.mlmodelc/weights/weight.bin"), weights);
    EXPECT_EQ(testsupport::readFile(repoFolder() / "vocab.json"), R"({"0":"a"})");
    // One request per file: a retry or a probe of a wrong path would raise the count.
    EXPECT_EQ(hub.fileRequests().size(), expectedFiles.size());
    EXPECT_GT(hub.listingRequests(), 4u);  // pages of 2 entries
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (DownloadProgress{0.0, sonwright::DownloadPhase::listing()}));
    // A plain download stops at 0.5, not 1.0, even when 6 of 6 files are done;
    // downloadSubdirectory is the call that runs to 1.0.
    EXPECT_EQ(progress.back(), (DownloadProgress{0.5, sonwright::DownloadPhase::downloading(6, 6)}));
    EXPECT_TRUE(log.contains("Found 6 files to download"));
    EXPECT_TRUE(log.contains("Downloaded all required models for parakeet-eou-streaming/160ms"));

    // A second run lists again but fetches nothing.
    const auto before = hub.fileRequests().size();
    progress.clear();
    download([&progress](const DownloadProgress& p) { progress.push_back(p); });
    EXPECT_EQ(hub.fileRequests().size(), before);
    // With no file to fetch, the handler is called a single time.
    EXPECT_EQ(progress.size(), 1u);
}

TEST_F(ModelHubTest, ARunCutInTheMiddleResumesWhereItStopped) {
    int weightRequests = 0;
    hub.setInterceptor([&](const LoopbackHttpServer::Request& request) -> std::optional<Reply> {
        if (!request.path().ends_with("weights/weight.bin")) return std::nullopt;
        // The first answer announces 6000 bytes but closes after 2500. Any further request in this
        // run gets a 500, so the run cannot finish the file and has to give up with its partial
        // file in place.
        if (++weightRequests == 1) {
            auto reply = Reply::ok(weights, {{"ETag", "\"w1\""}});
            reply.closeAfterBytes = 2500;
            return reply;
        }
        return Reply::withStatus(500, "down");
    });
    EXPECT_THROW(download(), DownloadError);
    const auto partial = repoFolder() / "streaming_encoder.mlmodelc/weights/weight.bin.partial";
    EXPECT_EQ(fs::file_size(partial), 2500u);
    // vocab.json comes after the weights, so a run that fails on the weights must not have reached
    // it.
    EXPECT_FALSE(fs::exists(repoFolder() / "vocab.json"));
    // Index into the cumulative request log; entries from here on belong to the second run.
    const auto firstRun = hub.fileRequests().size();

    hub.setInterceptor([&](const LoopbackHttpServer::Request& request) -> std::optional<Reply> {
        if (!request.path().ends_with("weights/weight.bin")) return std::nullopt;
        const auto range = request.header("Range");
        // The resume must ask for the bytes from 2500 on and tie them to the validator saved from
        // the first answer. Any other request gets a 400, so a restart from zero fails the test
        // instead of quietly passing it.
        if (range != "bytes=2500-" || request.header("If-Range") != "\"w1\"") return Reply::withStatus(400);
        // Sends the remaining 3500 bytes, 2500 to 5999. Joined to the 2500 on disk they must equal
        // the original content.
        return Reply::withStatus(206, weights.substr(2500),
                                 {{"ETag", "\"w1\""}, {"Content-Range", "bytes 2500-5999/6000"}});
    });
    download();
    EXPECT_EQ(testsupport::readFile(repoFolder() / "streaming_encoder.mlmodelc/weights/weight.bin"), weights);
    EXPECT_EQ(filesBelow(repoFolder()), expectedFiles);
    const auto requests = hub.fileRequests();
    // Just the cut file and the one not reached are requested again; the files finished by the
    // first run are kept.
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(firstRun), requests.end()),
              (std::vector<std::string>{"160ms/streaming_encoder.mlmodelc/weights/weight.bin", "vocab.json"}));
}

TEST_F(ModelHubTest, ListingAttacksWriteNothingOutsideTheRepositoryFolder) {
    dir.writeFile("outside.txt", "mine");
    // The first three entries climb out of the folder, are absolute, or hold an empty path
    // component. Then come the listed folder itself, which must not send the walk round in
    // circles, and one bundle listed twice. config.json is missing from this listing, so it is
    // missing from the expected files as well.
    hub.setListing("160ms", R"([
        {"type":"file","path":"160ms/../../../../escape.bin","size":4},
        {"type":"file","path":"/tmp/absolute.bin","size":4},
        {"type":"file","path":"160ms//empty.bin","size":4},
        {"type":"directory","path":"160ms"},
        {"type":"directory","path":"160ms/decoder.mlmodelc"},
        {"type":"directory","path":"160ms/decoder.mlmodelc"},
        {"type":"directory","path":"160ms/joint_decision.mlmodelc"},
        {"type":"directory","path":"160ms/streaming_encoder.mlmodelc"}])");
    // The body has the four bytes the listing promises, so a request for either name would
    // succeed. Without this answer a 404 could hide that the request was made.
    hub.setInterceptor([](const LoopbackHttpServer::Request& request) -> std::optional<Reply> {
        if (request.path().ends_with("escape.bin") || request.path().ends_with("absolute.bin")) {
            return Reply::ok("evil");
        }
        return std::nullopt;
    });
    download();
    // Looks at the whole temporary folder and not just the repository folder, so that a stray file
    // beside the cache shows up too.
    EXPECT_EQ(filesBelow(dir.path()), (std::vector<std::string>{
                                          "cache/parakeet-eou-streaming/160ms/decoder.mlmodelc/coremldata.bin",
                                          "cache/parakeet-eou-streaming/160ms/joint_decision.mlmodelc/coremldata.bin",
                                          "cache/parakeet-eou-streaming/160ms/streaming_encoder.mlmodelc/coremldata.bin",
                                          "cache/parakeet-eou-streaming/160ms/streaming_encoder.mlmodelc/weights/weight.bin",
                                          "cache/parakeet-eou-streaming/160ms/vocab.json",
                                          "outside.txt"}));
    // The duplicated bundle was fetched once.
    const auto requests = hub.fileRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "160ms/decoder.mlmodelc/coremldata.bin"), 1);
    EXPECT_TRUE(log.contains("not a path inside 160ms"));
    EXPECT_TRUE(log.contains("appears more than once"));
}

// Entries the file system cannot hold as listed fail the download before any file is
// fetched, naming the entry in a short message; what an earlier run completed stays.
TEST_F(ModelHubTest, AnEntryThatCannotBeStoredFailsTheDownloadNamingIt) {
    download();
    const auto requestsBefore = hub.fileRequests().size();
    // The file name is 300 + 5 = 305 bytes, over the limit of 255, and the full entry is 311
    // characters. As the message must stay below 250, it cannot quote the entry whole, while the
    // error's path field still carries it unshortened.
    const std::string longName = "160ms/" + std::string(300, 'n') + ".json";
    const struct {
        std::string listing;
        std::string entry;
        std::string reason;
    } cases[] = {
        {R"([{"type":"file","path":")" + longName + R"(","size":2}])", longName,
         "a name in it is longer than the 255 bytes the file system allows"},
        {R"([{"type":"file","path":"160ms/clash.json","size":2},{"type":"directory","path":"160ms/clash.json"}])",
         "160ms/clash.json", "listed as a file and also as a folder holding other files"},
    };
    // Gives the clashing folder a child. The same name is then needed both as a file and as the
    // parent of another file.
    hub.setListing("160ms/clash.json", R"([{"type":"file","path":"160ms/clash.json/inner.json","size":2}])");
    for (const auto& c : cases) {
        hub.setListing("160ms", c.listing);
        EXPECT_THAT([&] { download(); },
                    ThrowsKind<DownloadError>(DownloadError::Kind::invalidPath, ErrorProperty(&DownloadError::path, c.entry),
                                              ErrorProperty(&DownloadError::detail, c.reason),
                                              WhatIs(SizeIs(Lt(250u)))));
    }
    // Neither failing run asked for a file, so the entries are checked before the first transfer
    // starts.
    EXPECT_EQ(hub.fileRequests().size(), requestsBefore);
    EXPECT_EQ(filesBelow(repoFolder()), expectedFiles);
}

// Without folder recovery a file standing where a folder belongs is the user's: the download
// fails naming the entry, and neither it nor the cancelled transfers leave empty files behind.
// A transfer that had bytes when it was cancelled keeps them, with its validator, for a resume.
TEST_F(ModelHubTest, AFileInTheWayEndsASubdirectoryDownloadWithAShortError) {
    // Puts a plain file where the download needs the folder for decoder.mlmodelc/coremldata.bin.
    dir.writeFile("cache/160ms/decoder.mlmodelc", "mine");
    EXPECT_THAT([&] { ModelHub::downloadSubdirectory(Repo::parakeetEou160, "160ms", cache(), config); },
                ThrowsKind<DownloadError>(DownloadError::Kind::cannotStore,
                                          ErrorProperty(&DownloadError::path, "160ms/decoder.mlmodelc/coremldata.bin"),
                                          WhatIs(Not(HasSubstr(dir.path().string())))));
    EXPECT_EQ(testsupport::readFile(cache() / "160ms/decoder.mlmodelc"), "mine");
    // How far the other transfers got is not fixed, so this checks a rule instead of a list: a
    // partial file is not empty, and a validator file exists just beside a partial file with
    // content.
    for (const auto& file : filesBelow(cache())) {
        EXPECT_FALSE(file.ends_with(".partial") && fs::file_size(cache() / file) == 0) << file;
        if (file.ends_with(".partial.etag")) {
            // Cuts ".etag" off, so weight.bin.partial.etag leads to weight.bin.partial.
            const fs::path kept = cache() / file.substr(0, file.size() - std::string_view(".etag").size());
            EXPECT_TRUE(fs::exists(kept) && fs::file_size(kept) > 0) << file;
        } else {
            EXPECT_FALSE(file.ends_with(".etag")) << file;
        }
    }
}

TEST_F(ModelHubTest, ARequiredNameTheHubLacksIsReportedAfterTheOthers) {
    // The extra name is added to the required set. The files the hub does have are still stored
    // before the error is raised.
    EXPECT_THAT([&] { ModelHub::download(Repo::parakeetEou160, cache(), std::nullopt, {"extra.json"}, config, {}); },
                ThrowsKind<DownloadError>(DownloadError::Kind::modelNotFound,
                                          ErrorProperty(&DownloadError::path, "extra.json")));
    EXPECT_EQ(filesBelow(repoFolder()), expectedFiles);
}

TEST_F(ModelHubTest, OfflineDownloadsFailBeforeAnyConnection) {
    ModelHub::setOfflineMode(true);
    EXPECT_THAT(
        [&] { download(); },
        ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled,
                                  ErrorProperty(&DownloadError::text, "download(parakeet-eou-streaming/160ms)")));
    EXPECT_EQ(server.connectionCount(), 0u);
    // The offline check comes before the cache folder is created, so a refused call leaves no
    // trace on disk.
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(ModelHubTest, ASubdirectoryArgumentMustNameAFolderOfItsOwn) {
    dir.writeFile("cache/keep.bin", "mine");
    // Each value is absolute, names the cache folder itself, or leads above it; "a/../.." looks
    // like a subfolder but resolves to the parent. All must be refused before a connection is
    // opened.
    for (const char* subdirectory : {"", "..", "../x", "/abs", "a/../..", "."}) {
        EXPECT_THAT([&] { ModelHub::downloadSubdirectory(Repo::parakeetEou160, subdirectory, cache(), config); },
                    ThrowsKind<DownloadError>(DownloadError::Kind::invalidPath))
            << subdirectory;
    }
    EXPECT_EQ(testsupport::readFile(cache() / "keep.bin"), "mine");
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ModelHubTest, SubdirectoryDownloadFetchesEveryFileBelowIt) {
    std::vector<DownloadProgress> progress;
    // The last argument leaves out paths for which it returns true; here that drops the decoy
    // bundle. Unlike download, this call has no fallback to the repository top, so vocab.json is
    // not among the files.
    ModelHub::downloadSubdirectory(
        Repo::parakeetEou160, "160ms", cache(), config, [&progress](const DownloadProgress& p) { progress.push_back(p); },
        [](const std::string& path) { return path.ends_with("Other.mlmodelc"); });
    EXPECT_EQ(filesBelow(cache()), (std::vector<std::string>{"160ms/config.json", "160ms/decoder.mlmodelc/coremldata.bin",
                                                             "160ms/joint_decision.mlmodelc/coremldata.bin",
                                                             "160ms/streaming_encoder.mlmodelc/coremldata.bin",
                                                             "160ms/streaming_encoder.mlmodelc/weights/weight.bin"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);
}

TEST_F(ModelHubTest, SingleFileFetchesHonourOfflineModeAndTheirOwnRules) {
    const auto url = server.baseURL() + "/Marrowfield/parakeet-realtime-eou-120m-coreml/resolve/main/vocab.json";
    EXPECT_EQ(ModelHub::fetchFile(url, "vocabulary", 3, 1.0), R"({"0":"a"})");
    // A 404 comes back as a normal response here, whereas fetchFile turns the same answer into an
    // exception further down.
    const auto missing = ModelHub::fetchWithAuth(server.baseURL() + "/nothing");
    EXPECT_EQ(missing.response.statusCode, 404);
    // Both hold the body in memory, so both stop at the configured limit.
    DownloadConfig small = config;
    // The vocabulary body is 9 bytes, so a limit of 4 must stop both calls.
    small.maxInMemoryBytes = 4;
    EXPECT_THROW(ModelHub::fetchFile(url, "vocabulary", 3, 1.0, small), DownloadError);
    EXPECT_THAT([&] { ModelHub::fetchWithAuth(url, small); },
                ThrowsKind<DownloadError>(DownloadError::Kind::bodyTooLarge, ErrorProperty(&DownloadError::limit, 4)));
    EXPECT_THAT([&] { ModelHub::fetchFile(server.baseURL() + "/nothing", "vocabulary", 3, 1.0); },
                ThrowsKind<DownloadError>(DownloadError::Kind::downloadFailed));
    // Counted after the online calls; the offline calls below must leave the number unchanged.
    // Their errors name the description for fetchFile and the URL for fetchWithAuth.
    const auto requests = server.requests().size();
    ModelHub::setOfflineMode(true);
    const struct {
        std::function<void()> call;
        std::string operation;
    } cases[] = {
        {[&] { ModelHub::fetchFile(url, "vocabulary", 3, 1.0); }, "fetchFile(vocabulary)"},
        {[&] { ModelHub::fetchWithAuth(url); }, "fetchWithAuth(" + url + ")"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { c.call(); }, ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled,
                                                                 ErrorProperty(&DownloadError::text, c.operation)));
    }
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(ModelHubTest, ClearingCachesRemovesOnlyTheirFolders) {
    dir.writeFile("cache/parakeet-eou-streaming/160ms/a.bin", "x");
    dir.writeFile("cache/parakeet-eou-streaming/320ms/a.bin", "x");
    ModelHub::clearCache(Repo::parakeetEou160, cache());
    ModelHub::clearCache(Repo::vad, cache());  // never downloaded: nothing happens
    EXPECT_EQ(filesBelow(cache()), (std::vector<std::string>{"parakeet-eou-streaming/320ms/a.bin"}));

    // Redirects the per-user data and cache folders into the temporary one. This must come before
    // clearAllCaches, which would otherwise work on the folders of whoever runs the test.
    testsupport::ScopedEnvironment xdg({{"XDG_DATA_HOME", (dir / "data").string()},
                                        {"XDG_CACHE_HOME", (dir / "xcache").string()}});
    dir.writeFile("data/Sonwright/Models/silero-vad/m.bin", "x");
    dir.writeFile("data/Sonwright/keep.json", "x");
    dir.writeFile("xcache/sonwright/tts/a.bin", "x");
    dir.writeFile("xcache/other/b.bin", "x");
    ModelHub::clearAllCaches();
    // keep.json lies next to the Models folder and must survive, as must another program's folder
    // in the shared cache location.
    EXPECT_EQ(filesBelow(dir / "data"), (std::vector<std::string>{"Sonwright/keep.json"}));
    EXPECT_EQ(filesBelow(dir / "xcache"), (std::vector<std::string>{"other/b.bin"}));
    EXPECT_TRUE(log.contains("All model caches cleared"));
}

}  // namespace
