// The multilingual recogniser fetching one variant of its published repository from a hub
// served on the loopback interface: the cache layout, compiled bundles only, the cached
// variant, the repair of a vocabulary with a stray "<blank>" entry, a cut download, offline
// mode, and the checks that need no hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "../../download/DownloadTestSupport.hpp"
#include "../../download/FakeHub.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/HostileJson.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotronMultilingualBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::ScopedEnvironment;
using testsupport::ThrowsKind;
using testsupport::TinyNemotronMultilingualBundles;
using testsupport::TinyNemotronMultilingualOptions;
using Manager = StreamingNemotronMultilingualAsrManager;
using Level = platform::LogType;

// Replaces a file that is already there. The stream is a temporary, so it is closed and its text
// written out by the end of the statement, and the next line can read the file.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One variant folder of the published repository: compiled bundles, their packages beside
// them, "metadata.json" and "tokenizer.json".
void writeVariant(const fs::path& folder, std::int64_t chunkMs) {
    TinyNemotronMultilingualOptions options;
    options.chunkMs = chunkMs;
    options.stepModels = {"decoder", "joint", "decoder_joint"};
    TinyNemotronMultilingualBundles::write(folder, options);
    const fs::path staging = folder.parent_path() / ".packages";
    // The second pass writes the same bundles as packages. Metadata and vocabulary are switched
    // off because the first pass has already put them in the folder.
    options.packages = true;
    options.withMetadata = options.withTokenizer = false;
    TinyNemotronMultilingualBundles::write(staging, options);
    // The staging folder shares the variant's parent, so these are plain renames within one file
    // system. It is removed afterwards, before the hub is given the tree to serve.
    for (const auto& entry : fs::directory_iterator(staging)) fs::rename(entry.path(), folder / entry.path().filename());
    fs::remove_all(staging);
}

// The repository with latin/1120ms and multilingual/560ms on a loopback hub, and a data
// folder of its own as the default model cache.
class MultilingualHub {
public:
    // The members, the environment among them, are set up before this body runs, so the registry
    // is reset with the hub's address already in "REGISTRY_URL". Registry and offline mode are
    // static state shared by all tests, hence the clean start here and the same two calls in the
    // destructor.
    MultilingualHub() {
        ModelRegistry::resetForTesting();
        ModelHub::setOfflineMode(false);
        const testsupport::TemporaryDirectory source;
        writeVariant(source.path() / "latin" / "1120ms", 1120);
        writeVariant(source.path() / "multilingual" / "560ms", 560);
        // Read now because the source folder lives only as long as this constructor; the tests
        // later compare repaired files with this text.
        tokenizer = readFile(source.path() / "latin" / "1120ms" / "tokenizer.json");
        hub.serveDirectory(source.path());
    }
    ~MultilingualHub() {
        ModelHub::setOfflineMode(false);
        ModelRegistry::resetForTesting();
    }

    std::vector<std::string> fileRequests() const { return hub.fileRequests(); }

    // The order of these members matters: hub is built on server, and environment takes the
    // address of server and the path of data, so both must come before it. In destruction the
    // variables go first and the server last.
    testsupport::LoopbackHttpServer server;
    testsupport::FakeHub hub{server, remotePath(Repo::nemotronMultilingual)};
    testsupport::TemporaryDirectory data;
    testsupport::TemporaryDirectory root;  // a models root given as `to`
    ScopedEnvironment environment{{{"REGISTRY_URL", server.baseURL()}, {"XDG_DATA_HOME", data.path().string()}}};
    testsupport::RecordingSleeper sleeper;  // retried transfers do not wait
    std::string tokenizer;                  // the published latin/1120ms vocabulary
};

// The published vocabulary with a second "<blank>" under the id 3 (the blank is 8).
std::string corruptTokenizer(const std::string& published) {
    auto json = nlohmann::json::parse(published);
    json["3"] = "<blank>";
    return json.dump();
}

// Follows one root through a fresh download, a cached call and a cached call with an odd
// vocabulary, then repeats the fresh download in the default cache. "fr" belongs to the latin
// family, so requests for the other published variant would show up as paths without the
// latin/1120ms prefix.
TEST(NemotronMultilingualDownloadTest, AVariantLandsInItsFamilyFolderWithoutPackagesAndIsThenUsedFromTheCache) {
    MultilingualHub hub;
    LogCapture log;
    std::vector<double> progress;
    const fs::path latin = Manager::downloadVariant(
        "fr", 1120, hub.root.path(), [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
    EXPECT_EQ(latin, hub.root.path() / "nemotron-multilingual" / "latin" / "1120ms");
    for (const char* name : {"metadata.json", "tokenizer.json", "encoder.mlmodelc/model.mil", "decoder_joint.mlmodelc"}) {
        EXPECT_TRUE(fs::exists(latin / name)) << name;
    }
    EXPECT_FALSE(fs::exists(latin / "encoder.mlpackage"));
    const auto requests = hub.fileRequests();
    EXPECT_FALSE(requests.empty());
    for (const auto& path : requests) {
        EXPECT_TRUE(path.starts_with("latin/1120ms/")) << path;
        EXPECT_EQ(path.find(".mlpackage"), std::string::npos) << path;
    }
    EXPECT_FALSE(progress.empty());
    EXPECT_TRUE(log.containsExactly("Downloading multilingual variant latin/1120ms (.mlmodelc only)...", Level::info));

    // The second call asks nothing of the hub and reports no progress.
    progress.clear();
    // Counting connections is stricter than counting file requests: an unchanged number shows that
    // the cached call did not even ask for a listing. The upper-case "FR" must lead to the same
    // folder as "fr".
    const auto connections = hub.server.connectionCount();
    EXPECT_EQ(Manager::downloadVariant("FR", 1120, hub.root.path(),
                                       [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); }),
              latin);
    EXPECT_EQ(hub.server.connectionCount(), connections);
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(log.containsExactly("Using cached multilingual variant at " + latin.string(), Level::info));
    // A vocabulary that is no object of strings cannot hold the stray entry: it stays as it is.
    const std::string array = R"(["<blank>", "<blank>"])";
    writeFile(latin / "tokenizer.json", array);
    EXPECT_EQ(Manager::downloadVariant("fr", 1120, hub.root.path()), latin);
    EXPECT_EQ(hub.server.connectionCount(), connections);
    EXPECT_EQ(readFile(latin / "tokenizer.json"), array);

    // Without a root the default model cache is used, and the download chains into the preload.
    const auto shared = Manager::downloadAndPreloadShared("ja", 560);
    EXPECT_TRUE(fs::exists(hub.data.path() / "Sonwright" / "Models" / "nemotron-multilingual" / "multilingual" /
                           "560ms" / "encoder.mlmodelc"));
    // The loaded configuration says 560, so the preload read the metadata of the variant just
    // downloaded and not that of the 1120 ms one.
    EXPECT_EQ(shared.config.chunkMs, 560);
    EXPECT_NE(shared.decoderJoint, nullptr);
}

TEST(NemotronMultilingualDownloadTest, ACachedVocabularyWithAStrayBlankIsFetchedAgainOrKeptWhenThatFails) {
    struct Case {
        std::string name;
        bool leftoverBackup = false;
        bool hubRefusesTokenizer = false;  // the re-fetch fails
        bool hubNoLongerListsIt = false;   // the re-fetch "succeeds" without the file
        bool offline = false;
        bool repaired = true;
    };
    // The flags are positional, in the order of the fields above. "offline", for example, leaves
    // the first three false, sets offline and expects no repair; the first two cases rely on the
    // default repaired = true.
    const std::vector<Case> cases{
        {"repaired"},
        {"leftover backup", true},
        {"hub refuses", false, true, false, false, false},
        {"not listed", false, false, true, false, false},
        {"offline", false, false, false, true, false},
    };
    for (const auto& c : cases) {
        MultilingualHub hub;
        // The first download is whole and undisturbed. The stray entry, the refusing hub and
        // offline mode are brought in afterwards, so they can affect only the second call.
        const fs::path folder = Manager::downloadVariant("de", 1120, hub.root.path());
        const fs::path tokenizer = folder / "tokenizer.json";
        const std::string corrupt = corruptTokenizer(hub.tokenizer);
        writeFile(tokenizer, corrupt);
        // An older backup under the same name must neither stop the new repair nor survive it.
        if (c.leftoverBackup) writeFile(folder / "tokenizer.json.corrupt", "left by an interrupted repair");
        if (c.hubRefusesTokenizer) {
            // Only the vocabulary is answered with 404. Returning nullopt hands any other request
            // back to the hub's normal handling.
            hub.hub.setInterceptor([](const testsupport::FakeHub::Request& request)
                                       -> std::optional<testsupport::FakeHub::Reply> {
                if (request.path().ends_with("/tokenizer.json")) return testsupport::FakeHub::Reply::withStatus(404);
                return std::nullopt;
            });
        }
        if (c.hubNoLongerListsIt) {
            // The new listing holds metadata.json alone, with its true size. The fetch then has
            // nothing to complain about, yet brings no vocabulary, and the old one has to be put
            // back.
            hub.hub.setListing("latin/1120ms",
                               R"([{"type":"file","path":"latin/1120ms/metadata.json","size":)" +
                                   std::to_string(fs::file_size(folder / "metadata.json")) + "}]");
        }
        if (c.offline) ModelHub::setOfflineMode(true);
        // The hub's request list covers its whole life, so the files of the first download are cut
        // off by this count.
        const auto before = hub.fileRequests().size();
        LogCapture log;

        // A repair that fails is not an error for the caller: the folder is returned in all five
        // cases, and the difference shows only in the log and in the file.
        EXPECT_EQ(Manager::downloadVariant("de", 1120, hub.root.path()), folder) << c.name;
        EXPECT_TRUE(log.containsExactly("Cached tokenizer.json at " + tokenizer.string() +
                                            " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed "
                                            "file",
                                        Level::error))
            << c.name;  // warnings are logged with the error type
        EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt")) << c.name;
        const auto requests = hub.fileRequests();
        const std::vector<std::string> fetched(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
        // A repair costs one request, the vocabulary itself; the model files are left alone. Where
        // it fails, the old file must come back byte for byte, since a stray entry is better than
        // no vocabulary at all.
        if (c.repaired) {
            EXPECT_EQ(readFile(tokenizer), hub.tokenizer) << c.name;
            EXPECT_EQ(fetched, std::vector<std::string>{"latin/1120ms/tokenizer.json"}) << c.name;
            EXPECT_TRUE(log.containsExactly("Repaired tokenizer.json for latin/1120ms", Level::info)) << c.name;
        } else {
            EXPECT_EQ(readFile(tokenizer), corrupt) << c.name;
            EXPECT_TRUE(log.contains("Could not re-download tokenizer.json (")) << c.name;
            EXPECT_FALSE(log.contains("Repaired")) << c.name;
        }
    }
}

TEST(NemotronMultilingualDownloadTest, ACutDownloadIsCompletedByTheNextCall) {
    MultilingualHub hub;
    const fs::path folder = Manager::downloadVariant("es", 1120, hub.root.path());
    // As a transfer cut after "metadata.json" leaves it: the encoder's description half
    // written, the vocabulary not begun.
    const fs::path description = folder / "encoder.mlmodelc" / "coremldata.bin";
    const std::string whole = readFile(description);
    fs::remove(description);
    // The suffix is added to a temporary copy of the path, so description still names the finished
    // file, which is now absent, and the half lies beside it as "coremldata.bin.partial".
    writeFile(fs::path(description) += ".partial", whole.substr(0, whole.size() / 2));
    fs::remove(folder / "tokenizer.json");
    const auto before = hub.fileRequests().size();

    const auto shared = Manager::downloadAndPreloadShared("es", 1120, hub.root.path());
    const auto requests = hub.fileRequests();
    // A set, because neither the order of the two requests nor a repeated one matters here. What
    // counts is that no file already complete is asked for again and that metadata.json being
    // present does not pass for a whole variant.
    const std::set<std::string> fetched(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
    EXPECT_EQ(fetched, (std::set<std::string>{"latin/1120ms/encoder.mlmodelc/coremldata.bin",
                                              "latin/1120ms/tokenizer.json"}));
    // Guards against a wrong join of the half already on disk with the newly fetched bytes.
    EXPECT_EQ(readFile(description), whole);
    EXPECT_NE(shared.tokenizer, nullptr);
}

TEST(NemotronMultilingualDownloadTest, OfflineAFreshVariantFailsWithoutAnyConnection) {
    MultilingualHub hub;
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { Manager::downloadAndPreloadShared("it", 1120, hub.root.path()); },
                ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
    // The count runs from the server's start, so building the hub made no connection either.
    EXPECT_EQ(hub.server.connectionCount(), 0u);
    // Offline mode is still on, yet the error is about the chunk size: the arguments are checked
    // before the network is considered.
    EXPECT_THAT([&] { Manager::downloadVariant("it", 0, hub.root.path()); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                     testsupport::WhatIs(testing::HasSubstr("Chunk size 0 ms"))));
}

TEST(NemotronMultilingualDownloadTest, TwoDownloadsOfOneVariantRunOneAfterTheOther) {
    MultilingualHub hub;
    fs::path first, second;
    {
        // "pt" and "en" are both latin, so the two calls want the same folder. The threads join at
        // the closing brace, and only then are the two paths read.
        std::jthread a([&] { first = Manager::downloadVariant("pt", 1120, hub.root.path()); });
        std::jthread b([&] { second = Manager::downloadVariant("en", 1120, hub.root.path()); });
    }
    EXPECT_EQ(first, second);
    auto requests = hub.fileRequests();
    // After sorting, a path requested twice would stand next to itself. Finding no equal
    // neighbours means that the later call used what the earlier one had fetched.
    std::ranges::sort(requests);
    EXPECT_EQ(std::ranges::adjacent_find(requests), requests.end()) << "every file fetched once";
    EXPECT_TRUE(fs::exists(first / "encoder.mlmodelc" / "coremldata.bin"));
}

// ---- Without a hub --------------------------------------------------------------------------

TEST(NemotronMultilingualDownloadTest, LanguageCodesMapToTheirFamilyFolder) {
    // Case does not matter, but the code must match as a whole: "en-US" is not taken for "en".
    // Codes outside the latin group, the empty one included, go to the multilingual folder.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"EN", "latin"},         {"De", "latin"},          {"pt", "latin"}, {"es", "latin"}, {"it", "latin"},
        {"ja", "multilingual"}, {"en-US", "multilingual"}, {"zh", "multilingual"}, {"", "multilingual"},
    };
    for (const auto& [code, family] : cases) EXPECT_EQ(Manager::languageDirectory(code), family) << code;
}

TEST(NemotronMultilingualDownloadTest, AStrayBlankIsAnyOtherDecimalIdAndAnythingUnreadableIsSound) {
    const testsupport::TemporaryDirectory directory;
    const fs::path metadata = directory.path() / "metadata.json";
    writeFile(metadata, R"({"vocab_size": 13087})");  // the blank is 13087
    const fs::path tokenizer = directory.path() / "tokenizer.json";
    struct Case {
        std::string tokenizer;
        bool corrupt;
    };
    // A key is compared as a number, so "+13087" is the blank itself and sound, while "+7" and
    // "-3" are strays. Keys that are no plain decimal, or that overflow 64 bits such as the twenty
    // nines, are passed over. One value that is not a string, as in {"3": "<blank>", "4": 5},
    // makes the whole vocabulary unreadable, so even its stray under 3 is not reported.
    const std::vector<Case> cases{
        {R"({"3": "<blank>", "13087": "<blank>"})", true},
        {R"({"13087": "<blank>", "0": "a"})", false},
        {R"({"+7": "<blank>"})", true},
        {R"({"+13087": "<blank>"})", false},
        {R"({"-3": "<blank>"})", true},
        {R"({"abc": "<blank>", "": "<blank>", "+-3": "<blank>", "3 ": "<blank>", "0x3": "<blank>"})", false},
        {R"({"99999999999999999999": "<blank>"})", false},
        {R"({"3": "<blank>", "4": 5})", false},
        {R"(["<blank>", "<blank>"])", false},
        {R"({"3": "<blank>")", false},
    };
    for (const auto& [text, corrupt] : cases) {
        writeFile(tokenizer, text);
        EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata), corrupt) << text;
    }
    // From here the vocabulary has a certain stray, so the answer false comes from the file that
    // is missing or, at the end, from metadata that is not an object.
    writeFile(tokenizer, R"({"3": "<blank>"})");
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, directory.path() / "missing.json"));
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(directory.path() / "missing.json", metadata));
    writeFile(metadata, "[1]");
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata));
}

TEST(NemotronMultilingualDownloadTest, HostileVocabulariesAndMetadataAnswerWithoutFailing) {
    // Both files come from the hub; whatever they hold, the check answers and never throws.
    const testsupport::TemporaryDirectory directory;
    const fs::path metadata = directory.path() / "metadata.json";
    const fs::path tokenizer = directory.path() / "tokenizer.json";
    writeFile(metadata, R"({"vocab_size": 3})");
    // The starting vocabulary has a stray under 1 and the real blank under 3, so its variants
    // begin from the path where an entry is found. The empty list of allowed errors means that no
    // exception may escape, and the answer itself is not looked at.
    testsupport::expectHostileJsonHandled(
        nlohmann::json{{"0", "a"}, {"1", "<blank>"}, {"3", "<blank>"}},
        [&](const std::string& text) {
            writeFile(tokenizer, text);
            Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata);
        },
        testsupport::errorOf<>());
    // The first round left its last hostile text in this file. A sound JSON vocabulary with a
    // stray is put back so that the second round varies the metadata alone.
    writeFile(tokenizer, R"({"1": "<blank>"})");
    testsupport::expectHostileJsonHandled(
        nlohmann::json{{"vocab_size", 3}, {"sample_rate", 16000}},
        [&](const std::string& text) {
            writeFile(metadata, text);
            Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata);
        },
        testsupport::errorOf<>());
}

}  // namespace
}  // namespace sonwright
