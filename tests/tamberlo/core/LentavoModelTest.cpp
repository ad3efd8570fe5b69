/*
 * Installs a small model from a loopback HTTP server into temporary folders and checks what is on
 * disk afterwards, both for smooth runs and for interrupted ones. The cases that fail midway first
 * install an old model marked by an extra file, then take a release description, then spoil what
 * the server sends, and finally expect the old model to be untouched. That order matters, because
 * the old install downloads through the same server. The remaining cases cover release parsing,
 * the file table, addresses, hashing and the marker that makes a model count as installed.
 */
#include "tamberlo/core/LentavoModel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stop_token>

#include "LentavoRepository.hpp"
#include "platform/URLError.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "tamberlo/core/TamberloError.hpp"

using tamberlo::LentavoModel;
using tamberlo::TamberloError;
using testing::HasSubstr;
using testing::Throws;
using testing::ThrowsMessage;
using testsupport::ErrorProperty;
using testsupport::LentavoRepository;
using testsupport::LoopbackHttpServer;
using testsupport::TemporaryDirectory;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
namespace fs = std::filesystem;

namespace {

// Lists direct children only, hidden names such as .klar included, and throws if the folder does
// not exist. The set makes comparisons independent of the order in which the directory is read.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

bool hasStagingFolder(const fs::path& support) {
    for (const auto& name : entries(support)) {
        // With start position 0, rfind can match only at the beginning, so this is a prefix test
        // and whatever follows the prefix is ignored.
        if (name.rfind(".hamtning-", 0) == 0) return true;
    }
    return false;
}

// Installs an older model whose one extra file tells it apart.
void installOldModel(LentavoRepository& repository, const fs::path& support) {
    // Runs a real install against the repository as it serves now. Call it before replacing a
    // handler or a body, or the trouble meant for the second install already hits this one.
    LentavoModel::install(repository.release(), nullptr, repository.options(), support);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // test goes on.
    std::ofstream(LentavoModel::modelFolder(support) / "gammal.txt") << "den gamla modellen";
}

// The marker must still be there, the extra file shows that this is the old folder and not a new
// one, and the last check shows that the failed attempt left no staging folder behind.
void expectOldModelIntact(const fs::path& support) {
    EXPECT_TRUE(LentavoModel::isInstalled(support));
    EXPECT_TRUE(fs::exists(LentavoModel::modelFolder(support) / "gammal.txt"));
    EXPECT_FALSE(hasStagingFolder(support));
}

}  // namespace

TEST(LentavoModel, InstallsFromNothingWithExactlyTheModelFilesAndRisingProgress) {
    LentavoRepository repository;
    TemporaryDirectory data;
    const auto support = data / "Tamberlo";
    std::vector<double> reports;
    LentavoModel::install(repository.release(), [&](double fraction) { reports.push_back(fraction); },
                          repository.options(), support);

    EXPECT_TRUE(LentavoModel::isInstalled(support));
    EXPECT_EQ(entries(LentavoModel::modelFolder(support)),
              (std::set<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                     "JointDecisionv3.mlmodelc", "parakeet_vocab.json", "LICENSE-and-attribution.txt",
                                     ".klar"}));
    // A single entry also rules out a staging folder left beside the model.
    EXPECT_EQ(entries(support), std::set<std::string>{"lentavo-sv"});
    // Walks from the data root instead of the model folder, so a source package left anywhere
    // below it is found.
    for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
        EXPECT_NE(entry.path().extension(), ".mlpackage") << entry.path();
    }
    // One request per file, without retries or extra lookups. The order is fixed too, which is why
    // index 12 can be expected to be the vocabulary.
    EXPECT_EQ(repository.server().requests().size(), 14u);
    EXPECT_EQ(repository.server().requests()[12].path(),
              std::string("/tebbolin/lentavo-sv-coreml/resolve/") + LentavoRepository::commit + "/parakeet_vocab.json");

    // One report per file plus the five final ones gives 14 + 5 = 19. It has to be an ASSERT,
    // since size() - 6 below would wrap around on a shorter vector.
    ASSERT_GE(reports.size(), 19u);
    const std::vector<double> tail(reports.end() - 5, reports.end());
    EXPECT_GT(reports.front(), 0.0);
    // Leaves out the five last reports: with 19 of them, i runs from 1 to 13, and index 13 is the
    // one that must be 0.9. Equal neighbours are allowed.
    for (std::size_t i = 1; i + 5 < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);
    EXPECT_NEAR(reports[reports.size() - 6], 0.9, 1e-12);
    // Downloads fill the first 0.9 and the four compiled bundles share the other 0.1, so each adds
    // 0.025: 0.925, 0.95, 0.975, 1.0. One more 1.0 ends the run, and both of those are compared
    // exactly.
    EXPECT_NEAR(tail[0], 0.925, 1e-12);
    EXPECT_NEAR(tail[1], 0.95, 1e-12);
    EXPECT_NEAR(tail[2], 0.975, 1e-12);
    EXPECT_EQ(tail[3], 1.0);
    EXPECT_EQ(tail[4], 1.0);
}

TEST(LentavoModel, ReinstallingReplacesTheOldModelOnlyWhenTheNewOneIsComplete) {
    LentavoRepository repository;
    TemporaryDirectory data;
    installOldModel(repository, data.path());
    // Starts as false, so the test also fails if no report lands in the compile range.
    bool oldModelPresentDuringCompile = false;
    LentavoModel::install(
        repository.release(),
        [&](double fraction) {
            // The open range picks the reports between the end of the downloads and completion:
            // 0.925, 0.95 and 0.975. Each overwrites the flag, so the last one decides, when three
            // of the four bundles are done.
            if (fraction > 0.9 && fraction < 1.0) {
                oldModelPresentDuringCompile = fs::exists(LentavoModel::modelFolder(data.path()) / "gammal.txt");
            }
        },
        repository.options(), data.path());
    EXPECT_TRUE(oldModelPresentDuringCompile);
    EXPECT_TRUE(LentavoModel::isInstalled(data.path()));
    EXPECT_FALSE(fs::exists(LentavoModel::modelFolder(data.path()) / "gammal.txt"));
    EXPECT_EQ(entries(data.path()), std::set<std::string>{"lentavo-sv"});
}

TEST(LentavoModel, AChangedByteFailsWithTheFilesNameAndKeepsTheOldModel) {
    for (const std::string name : {"Decoder.mlpackage/Manifest.json", "parakeet_vocab.json",
                                   "Encoder.mlpackage/Data/com.apple.CoreML/weights/weight.bin"}) {
        // A new repository for each name keeps the changed byte of one round out of the next.
        LentavoRepository repository;
        TemporaryDirectory data;
        installOldModel(repository, data.path());
        const auto release = repository.release();
        std::string changed = repository.body(name);
        // Flipping one bit keeps the length, so the size in the release taken above still agrees
        // and only the digest can reveal the change.
        changed[changed.size() / 2] ^= 0x01;
        repository.setBody(name, changed);
        EXPECT_THAT(
            [&] { LentavoModel::install(release, nullptr, repository.options(), data.path()); },
            ThrowsKind<TamberloError>(TamberloError::Kind::checksum, ErrorProperty(&TamberloError::name, name)));
        expectOldModelIntact(data.path());
    }
}

TEST(LentavoModel, AnHttpErrorNamesTheFileAndItsStatus) {
    LentavoRepository repository;
    TemporaryDirectory data;
    installOldModel(repository, data.path());
    const auto release = repository.release();
    // This takes the place of the fixture's own handler, so it must serve the other files as well.
    // fileName() cuts the path down to the key that body() looks up.
    repository.server().setHandler([&](const LoopbackHttpServer::Request& request) {
        if (request.path().ends_with("/parakeet_vocab.json")) return LoopbackHttpServer::Reply::withStatus(404, "nej");
        return LoopbackHttpServer::Reply::ok(repository.body(LentavoRepository::fileName(request)));
    });
    EXPECT_THAT(
        [&] { LentavoModel::install(release, nullptr, repository.options(), data.path()); },
        ThrowsKind<TamberloError>(TamberloError::Kind::http, ErrorProperty(&TamberloError::name, "parakeet_vocab.json"),
                                  ErrorProperty(&TamberloError::status, 404),
                                  WhatIs("Kunde inte hämta parakeet_vocab.json (HTTP 404).")));
    expectOldModelIntact(data.path());
}

TEST(LentavoModel, PartialContentIsAcceptedWhenTheDigestMatches) {
    LentavoRepository repository;
    TemporaryDirectory data;
    const auto release = repository.release();
    repository.server().setHandler([&](const LoopbackHttpServer::Request& request) {
        // The whole body is sent under status 206, so size and digest still agree with the
        // release.
        auto reply = LoopbackHttpServer::Reply::withStatus(
            206, repository.body(LentavoRepository::fileName(request)));
        return reply;
    });
    LentavoModel::install(release, nullptr, repository.options(), data.path());
    EXPECT_TRUE(LentavoModel::isInstalled(data.path()));
}

TEST(LentavoModel, ACutConnectionAStallOrACancellationKeepTheOldModel) {
    enum class Trouble { cut, stall, cancel, oversized };
    for (auto trouble : {Trouble::cut, Trouble::stall, Trouble::cancel, Trouble::oversized}) {
        LentavoRepository repository;
        TemporaryDirectory data;
        installOldModel(repository, data.path());
        auto release = repository.release();
        const std::string victim = "Decoder.mlpackage/Manifest.json";
        if (trouble == Trouble::oversized) {
            // The server sends more than the published size: the download stops at the size.
            for (auto& file : release.files) {
                // The digest still covers the whole file, so the bytes kept up to the reduced size
                // hash to another value. That is why this round expects a checksum error.
                if (file.name == victim) file.size -= 10;
            }
        }
        repository.server().setHandler([&](const LoopbackHttpServer::Request& request) {
            const auto name = LentavoRepository::fileName(request);
            auto reply = LoopbackHttpServer::Reply::ok(repository.body(name));
            if (name == victim && trouble == Trouble::cut) reply.closeAfterBytes = 100;
            // The reply is held back for 20 seconds against an idle limit of 1 second, so the
            // client gives up before a header arrives.
            if (name == victim && trouble == Trouble::stall) reply.delayBeforeHead = std::chrono::seconds(20);
            return reply;
        });
        std::stop_source stop;
        auto options = repository.options();
        // The token is handed over in every round, but only the cancel round requests a stop.
        options.stop = stop.get_token();
        if (trouble == Trouble::stall) options.idleTimeout = std::chrono::seconds(1);  // the shortest idle limit the transport knows
        const auto progress = [&](double fraction) {
            // Stopping from inside the callback happens at a known moment, the first report above
            // 0 while install is running, without a second thread or a sleep.
            if (trouble == Trouble::cancel && fraction > 0.0) stop.request_stop();
        };
        // Nothing is installed here: the Throws matchers call the lambda themselves, inside the
        // EXPECT_THAT of the chosen case.
        const auto install = [&] { LentavoModel::install(release, progress, options, data.path()); };
        switch (trouble) {
            case Trouble::cut: EXPECT_THAT(install, Throws<platform::URLError>()); break;
            case Trouble::stall:
                EXPECT_THAT(install, Throws<platform::URLError>(
                                         ErrorProperty(&platform::URLError::code, platform::URLError::Code::timedOut)));
                break;
            case Trouble::cancel: EXPECT_THAT(install, Throws<sonwright::CancellationError>()); break;
            case Trouble::oversized:
                EXPECT_THAT(install, ThrowsKind<TamberloError>(TamberloError::Kind::checksum,
                                                               ErrorProperty(&TamberloError::name, victim)));
                break;
        }
        expectOldModelIntact(data.path());
    }
}

TEST(LentavoModel, WithoutPinnedValuesInstallingDownloadsNothing) {
    // The rest of the test rests on this: once a release is pinned, the error expected below no
    // longer applies.
    EXPECT_FALSE(LentavoModel::publishedRelease().has_value());
    LoopbackHttpServer server;
    TemporaryDirectory data;
    // Points the data folder and the registry at the test's own, so a download sent there would
    // show up in requests().
    testsupport::ScopedEnvironment scoped({{"XDG_DATA_HOME", data.path().string()}, {"REGISTRY_URL", server.baseURL()}});
    EXPECT_THAT([&] { LentavoModel::install([](double) {}); },
                ThrowsMessage<sonwright::Error>(HasSubstr("kontrollsummorna")));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(LentavoModel::isInstalled());
}

TEST(LentavoModel, ParsesOnlyCompleteWellFormedReleases) {
    std::string files;
    // Writes one JSON member per file of the table, each with a digest of the required 64 hex
    // digits.
    for (const auto& file : LentavoModel::fileTable()) {
        files += (files.empty() ? "" : ",") + ("\"" + file.name + "\": \"" + std::string(64, 'a') + "\"");
    }
    const std::string commit(40, 'b');
    const auto release = LentavoModel::parseRelease(R"({"commit": ")" + commit + R"(", "files": {)" + files + "}}");
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->commit, commit);
    ASSERT_EQ(release->files.size(), 14u);
    // The JSON holds digests but no sizes, so this number comes from the table.
    EXPECT_EQ(release->files[4].size, 649181632);
    EXPECT_EQ(release->files[4].sha256, std::string(64, 'a'));

    // Three inputs break one thing each in an otherwise valid text: an empty commit, capital hex
    // digits, no files. The last is not JSON, and must give an empty result instead of an
    // exception.
    EXPECT_FALSE(LentavoModel::parseRelease(R"({"commit": "", "files": {)" + files + "}}"));
    EXPECT_FALSE(LentavoModel::parseRelease(R"({"commit": ")" + std::string(40, 'B') + R"(", "files": {)" + files + "}}"));
    EXPECT_FALSE(LentavoModel::parseRelease(R"({"commit": ")" + commit + R"(", "files": {}})"));
    EXPECT_FALSE(LentavoModel::parseRelease("inte json"));
}

TEST(LentavoModel, FileTableAddsUpToThePublishedTotal) {
    std::int64_t total = 0;
    for (const auto& file : LentavoModel::fileTable()) total += file.size;
    // The file at index 4 alone takes 649181632 bytes, which leaves 39074437 for the other
    // thirteen. A changed size in the table must be matched here.
    EXPECT_EQ(total, 688256069);
    EXPECT_EQ(LentavoModel::address("https://hub", "c0", "a/b.json"), "https://hub/tebbolin/lentavo-sv-coreml/resolve/c0/a/b.json");
}

TEST(LentavoModel, Sha256IsLowerCaseHex) {
    TemporaryDirectory folder;
    // The digests are the well-known SHA-256 values for "abc" and for empty input. An empty file
    // is thus ordinary input, while a missing one throws.
    EXPECT_EQ(LentavoModel::sha256(folder.writeFile("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(LentavoModel::sha256(folder.writeFile("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THROW(LentavoModel::sha256(folder / "missing"), fs::filesystem_error);
}

TEST(LentavoModel, OnlyTheMarkerMakesTheModelInstalled) {
    TemporaryDirectory data;
    // A model file without the marker does not count, and below, an empty marker is enough even
    // though no compiled bundle exists.
    data.writeFile("lentavo-sv/parakeet_vocab.json", "[]");
    EXPECT_FALSE(LentavoModel::isInstalled(data.path()));
    data.writeFile("lentavo-sv/.klar", "");
    EXPECT_TRUE(LentavoModel::isInstalled(data.path()));
}
