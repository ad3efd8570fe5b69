// PocketTTS language packs, backfills, Mimi encoders and voices fetched from a loopback hub
// into a temporary synthesis cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stop_token>

#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/RetryPolicy.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/download/PocketTtsModelPlacement.hpp"
#include "sonwright/download/PocketTtsPrecision.hpp"
#include "sonwright/tts/pockettts/PocketTtsResourceDownloader.hpp"
#include "support/ThrowsKind.hpp"
#include "tests/sonwright/tts/pockettts/PocketTtsHubFixture.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ThrowsKind;
using testsupport::TinyPocketTtsRepository;
using testsupport::WhatIs;
using Downloader = PocketTtsResourceDownloader;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

// The tests share two helpers. ensure() passes no directory, and the folder it returns is compared
// with languageFolder(), so both must resolve to the same cache. entriesOf() turns requested file
// paths into the bundles and folders of a pack, which is the level at which a placement or
// precision decides what is needed.
class PocketTtsResourceDownloaderTest : public testsupport::PocketTtsHubFixture {
protected:
    // With only a language given, the call asks for fp16 on the GPU placement, which uses
    // flowlm_step.mlmodelc and not flowlm_stepv2.mlmodelc.
    fs::path ensure(Language language, Precision precision = Precision::fp16, Placement placement = Placement::gpu) {
        return Downloader::ensureModels(language, std::nullopt, precision, placement);
    }

    // The entries below the pack folder that the fetched files belong to.
    static std::set<std::string> entriesOf(const std::vector<std::string>& requests, const std::string& pack) {
        // A set folds the many files of one bundle into one name and sorts the names, so
        // expectations with ElementsAre must list them alphabetically, whatever the download order
        // was.
        std::set<std::string> entries;
        for (const auto& request : requests) {
            EXPECT_TRUE(request.starts_with(pack + "/")) << request;
            // For pack "v2.1/english", the request "v2.1/english/constants_bin/bos_emb.bin" leaves
            // "constants_bin/bos_emb.bin", and the next line keeps "constants_bin". A file
            // directly below the pack has no further slash, so find() gives npos and the whole
            // name is kept.
            const auto rest = request.substr(pack.size() + 1);
            entries.insert(rest.substr(0, rest.find('/')));
        }
        return entries;
    }
};

// shouldSkipAsset() decides from the path and the set of required names alone. The rows fix that
// it compares whole path components: cond_prefill_ane.mlmodelc is skipped although it shares a
// prefix with the required cond_prefill.mlmodelc.
TEST_F(PocketTtsResourceDownloaderTest, ShouldSkipAssetKeepsOnlyThePlacementsFiles) {
    const Downloader::NameSet required = {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "constants_bin"};
    // Two rows are easy to break. A .DS_Store file is skipped even inside the required
    // constants_bin, so being in a required folder is not enough to be kept. The bare pack folder
    // "v2.1/english" names no entry yet and must not be skipped, while a doubled slash must not
    // shift which component is taken for the entry.
    const struct {
        const char* path;
        bool skipped;
    } cases[] = {
        {"v2.1/english/model.mlpackage/Manifest.json", true},
        {"v2.1/english/model.mlpackage", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english/constants_bin/.DS_Store", true},
        {"v2.1/english/constants/x.bin", true},
        {"v2.1/english/cond_prefill_ane.mlmodelc/weights/weight.bin", true},
        {"v2.1/english/flowlm_stepv2.mlmodelc", true},
        {"v2.1/english/constants_bin/bos_emb.bin", false},
        {"v2.1/english/flowlm_step.mlmodelc/weights/weight.bin", false},
        {"v2.1/english/cond_prefill.mlmodelc/nested/other.mlmodelc/x", false},  // the first bundle decides
        {"v2.1//english/cond_prefill.mlmodelc/model.mil", false},
        {"v2.1/english", false},
    };
    // The path is streamed into the failure text because all rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(Downloader::shouldSkipAsset(c.path, required), c.skipped) << c.path;
}

// One pack is taken through three states in turn: absent, complete but for one later addition, and
// complete. Each step relies on what the previous one left on disk.
TEST_F(PocketTtsResourceDownloaderTest, AColdPackFetchesOnlyThePlacementsBundlesAndConstants) {
    const auto folder = ensure(Language::english);
    EXPECT_EQ(folder, languageFolder("english"));
    // newFileRequests() hands out the requests made since its previous call, so reading it here
    // also sets the starting point for the warm checks below.
    EXPECT_THAT(entriesOf(newFileRequests(), "v2.1/english"),
                ElementsAre("cond_prefill.mlmodelc", "constants_bin", "flow_decoder_fused.mlmodelc",
                            "flowlm_step.mlmodelc", "mimi_decoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "constants_bin" / "alba.safetensors"));
    EXPECT_TRUE(fs::exists(folder / "flowlm_step.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(repoFolder() / "encoder_recover_pinv.bin")) << "6-layer packs need no projection";
    EXPECT_TRUE(log_.containsExactly(
        "Downloading PocketTTS english (fp16) language pack from HuggingFace (v2.1/english)...", platform::LogType::info));

    // Warm: only what an older pack lacks is fetched, then nothing at all.
    fs::remove(folder / "constants_bin" / "bos_before_voice.bin");
    EXPECT_EQ(ensure(Language::english), folder);
    EXPECT_THAT(newFileRequests(), ElementsAre("v2.1/english/constants_bin/bos_before_voice.bin"));
    EXPECT_TRUE(log_.contains("PocketTTS english (fp16) models found in cache"));
    EXPECT_TRUE(log_.contains("Backfilling bos_before_voice.bin for cached english pack..."));
    EXPECT_TRUE(log_.contains("Wrote bos_before_voice.bin (4096 bytes)"));
    ensure(Language::english);
    EXPECT_THAT(newFileRequests(), IsEmpty());
    // No name in the cache may still contain ".download-" once the calls have returned, after the
    // cold fetch as well as after the backfill.
    for (const auto& path : listing(repoFolder())) EXPECT_EQ(path.find(".download-"), std::string::npos) << path;
}

// The two flowlm variants exclude each other on disk: int8 keeps flowlm_stepv2.mlmodelc, fp16
// keeps flowlm_step.mlmodelc, and ensureModels() removes whichever one the requested precision
// does not use.
TEST_F(PocketTtsResourceDownloaderTest, EachPrecisionKeepsItsFlowLanguageModelAndDeletesTheOther) {
    const struct {
        Precision precision;
        const char* kept;
        const char* removed;
    } cases[] = {
        {Precision::int8, "flowlm_stepv2.mlmodelc", "flowlm_step.mlmodelc"},
        {Precision::fp16, "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        const auto folder = languageFolder("german");
        // Both rows use the german pack, so it is deleted first; otherwise the second row would
        // start from what the first left and not from a cold cache.
        fs::remove_all(folder);
        ensure(Language::german, c.precision);
        const auto fetched = entriesOf(newFileRequests(), "v2.1/german");
        EXPECT_TRUE(fetched.contains(c.kept));
        EXPECT_FALSE(fetched.contains(c.removed));

        // A cache holding both (as after a change of precision) is a hit that deletes the other.
        TinyPocketTtsRepository::writeFlowLM(folder, c.removed, 6);
        ensure(Language::german, c.precision);
        EXPECT_THAT(newFileRequests(), IsEmpty());
        EXPECT_TRUE(fs::exists(folder / c.kept));
        EXPECT_FALSE(fs::exists(folder / c.removed));
        EXPECT_TRUE(log_.contains("Removed unused PocketTTS variant on disk: " + std::string(c.removed)));
    }
    // Without the precision's own variant the cache is incomplete.
    fs::remove_all(languageFolder("german") / "flowlm_step.mlmodelc");
    TinyPocketTtsRepository::writeFlowLM(languageFolder("german"), "flowlm_stepv2.mlmodelc", 6);
    ensure(Language::german, Precision::fp16);
    EXPECT_TRUE(entriesOf(newFileRequests(), "v2.1/german").contains("flowlm_step.mlmodelc"));
    // The unused variant also goes when the call had to download, not just on a hit.
    EXPECT_FALSE(fs::exists(languageFolder("german") / "flowlm_stepv2.mlmodelc"));
}

TEST_F(PocketTtsResourceDownloaderTest, TwentyFourLayerPacksBackfillTheProjection) {
    const auto folder = ensure(Language::french24L);
    const auto cold = newFileRequests();
    // The projection is requested after the pack's own files, so it is the last request of a cold
    // fetch.
    EXPECT_EQ(cold.back(), "encoder_recover_pinv.bin");
    EXPECT_TRUE(log_.contains("Fetching encoder_recover_pinv.bin (voice-clone reprojection)..."));
    EXPECT_EQ(fs::file_size(repoFolder() / "encoder_recover_pinv.bin"), 131072u);

    // With both files gone from an otherwise whole pack, exactly two requests follow, and
    // ElementsAre also fixes their order: the pack's weight first, then the shared projection.
    fs::remove(folder / "constants_bin" / "speaker_proj_weight.bin");
    fs::remove(repoFolder() / "encoder_recover_pinv.bin");
    ensure(Language::french24L);
    EXPECT_THAT(newFileRequests(), ElementsAre("v2.1/french_24l/constants_bin/speaker_proj_weight.bin",
                                               "encoder_recover_pinv.bin"));
    EXPECT_TRUE(log_.contains("Backfilled speaker_proj_weight.bin for french_24l (131072 bytes)"));

    // A hub without the pack's projection: one debug line, and the pack still loads.
    fs::remove(folder / "constants_bin" / "speaker_proj_weight.bin");
    answer("v2.1/french_24l/constants_bin/speaker_proj_weight.bin", Reply::withStatus(404, "Entry not found"));
    // Clearing the log limits the check for no warnings to the run with the 404 answer.
    log_.clear();
    EXPECT_EQ(ensure(Language::french24L), folder);
    // The downloader's whole error text, with its own label for the asset, is embedded in the
    // parentheses, so a change to that wording changes this line too.
    const std::string debugLine =
        "No speaker_proj_weight.bin for french_24l (Unexpected response (status 404) while downloading "
        "speaker_proj_weight.bin (french_24l)); voice cloning there is unaffected or unsupported.";
    EXPECT_TRUE(log_.containsExactly(debugLine, platform::LogType::debug));
    EXPECT_THAT(log_.warnings(), IsEmpty());
    EXPECT_FALSE(fs::exists(folder / "constants_bin" / "speaker_proj_weight.bin"));
}

// The aneState placement reads its language model from pocket_state.mlmodelc, which the hub does
// not offer. The test first shows that a folder with the bundle is complete, then that its absence
// is an error and not a silent fallback.
TEST_F(PocketTtsResourceDownloaderTest, TheStatefulPlacementNeedsAHandPlacedBundle) {
    const auto folder = languageFolder("english");
    // Just the decoder, the constants and the state bundle are written. There is no cond_prefill,
    // flow decoder or flowlm bundle, so the hit below shows that this placement requires none of
    // them.
    TinyPocketTtsRepository::writeMimiDecoder(folder);
    TinyPocketTtsRepository::writeConstants(folder / "constants_bin", 6);
    TinyPocketTtsRepository::writePocketState(folder);
    EXPECT_EQ(ensure(Language::english, Precision::int8, Placement::aneState), folder);
    EXPECT_THAT(newFileRequests(), IsEmpty());

    // Without the bundle the cache is incomplete, so the download runs; the bundle is still absent
    // afterwards, and only then is modelNotFound thrown, naming the full path where it has to be
    // installed.
    fs::remove_all(folder / "pocket_state.mlmodelc");
    const auto missing = (folder / "pocket_state.mlmodelc").string();
    EXPECT_THAT([&] { ensure(Language::english, Precision::fp16, Placement::aneState); },
                ThrowsKind<PocketTTSError>(
                    PocketTTSError::Kind::modelNotFound,
                    testsupport::ErrorProperty(
                        &PocketTTSError::message,
                        "pocket_state.mlmodelc is required for the `.aneState` placement but is not published "
                        "upstream. Install the Trial 23 multifunction artifact (tolvern bench_pipeline_mlstate, "
                        "pocket_flowlm_mf_state.mlmodelc) at " + missing + ".")));
    EXPECT_EQ(hub_.listingRequests(), 3u) << "the pack download ran first: the folder, its decoder and constants";
}

// Offline, what a call does depends on how much it needs the file: missing models or a missing
// voice throw, while missing backfills and a missing pack encoder are reported and passed over.
TEST_F(PocketTtsResourceDownloaderTest, OfflineAColdPackFailsAndAWarmOneOnlyLogsItsBackfills) {
    ModelHub::setOfflineMode(true);
    EXPECT_THAT([&] { ensure(Language::german24L); }, ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
    // The refusal comes before the pack folder is created, so no empty folder is left that a later
    // call would have to tell apart from a real pack.
    EXPECT_FALSE(fs::exists(languageFolder("german_24l")));

    // A whole pack has to be fetched online first; then the three files that can be backfilled are
    // removed to make a warm but older pack.
    ModelHub::setOfflineMode(false);
    const auto folder = ensure(Language::french24L);
    fs::remove(folder / "constants_bin" / "bos_before_voice.bin");
    fs::remove(folder / "constants_bin" / "speaker_proj_weight.bin");
    fs::remove(repoFolder() / "encoder_recover_pinv.bin");
    // Connections are counted instead of file requests, so even a listing or a connection without
    // a finished request would show up.
    const auto connections = server_.connectionCount();
    ModelHub::setOfflineMode(true);
    log_.clear();
    EXPECT_EQ(ensure(Language::french24L), folder);
    EXPECT_EQ(server_.connectionCount(), connections);
    const auto warnings = log_.warnings();
    // Three files are missing but only two warnings come, since the failed speaker_proj_weight.bin
    // is logged below warning level. The assert also guards the two indexed reads that follow.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0], testing::StartsWith("Failed to backfill bos_before_voice.bin for french_24l: "));
    EXPECT_THAT(warnings[1], testing::StartsWith("Failed to fetch encoder_recover_pinv.bin: "));
    EXPECT_TRUE(log_.contains("No speaker_proj_weight.bin for french_24l ("));

    // "nova" is not in the cache, so the voice has to come from the hub and the call throws. The
    // pack encoder on the next check has a fallback and therefore returns nullopt.
    EXPECT_THAT([&] { Downloader::ensureVoice("nova", Language::french24L, folder); },
                ThrowsKind<DownloadError>(DownloadError::Kind::networkDisabled));
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german, std::nullopt), std::nullopt);
    EXPECT_EQ(server_.connectionCount(), connections);
}

TEST_F(PocketTtsResourceDownloaderTest, TheSharedEncoderIsFetchedOnce) {
    const auto bundle = Downloader::ensureMimiEncoder(std::nullopt);
    EXPECT_EQ(bundle, repoFolder() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
    // The result is dropped on purpose: reading it discards the requests of the first fetch, so
    // the next check sees just the second call.
    newFileRequests();
    EXPECT_EQ(Downloader::ensureMimiEncoder(std::nullopt), bundle);
    EXPECT_THAT(newFileRequests(), IsEmpty());
    EXPECT_TRUE(log_.containsExactly("Mimi encoder found in cache", platform::LogType::info));

    // A directory argument roots the whole layout there.
    testsupport::TemporaryDirectory elsewhere;
    EXPECT_EQ(Downloader::ensureMimiEncoder(elsewhere.path()),
              elsewhere.path() / "Models" / "pocket-tts" / "mimi_encoderv2.mlmodelc");
}

// listingRequests() counts up over the whole test, and each try at the bundle costs one listing: 1
// after the first fetch, still 1 after the hit, 3 after a repair with two tries, 5 after two tries
// that bring nothing.
TEST_F(PocketTtsResourceDownloaderTest, ThePackEncoderIsRepairedOnceThenGivenUp) {
    const auto bundle = languageFolder("german") / "mimi_encoderv3.mlmodelc";
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german, std::nullopt), bundle);
    EXPECT_EQ(hub_.listingRequests(), 1u);
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german, std::nullopt), bundle);
    EXPECT_EQ(hub_.listingRequests(), 1u) << "a whole bundle costs no request";

    // A leftover ".partial" file: fetched again (which leaves it), cleared, fetched once more.
    std::ofstream(bundle / "model.mil.partial") << "cut";
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german, std::nullopt), bundle);
    EXPECT_EQ(hub_.listingRequests(), 3u);
    EXPECT_TRUE(log_.contains("Per-language Mimi encoder bundle for german is corrupt after resume; clearing and "
                              "re-downloading once..."));
    EXPECT_FALSE(fs::exists(bundle / "model.mil.partial"));
    EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));

    // A hub that lists nothing for the bundle leaves it incomplete twice: nothing, with the warning.
    hub_.setListing("v2.1/german/mimi_encoderv3.mlmodelc", "[]");
    std::ofstream(bundle / "model.mil.partial") << "cut";
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german, std::nullopt), std::nullopt);
    EXPECT_EQ(hub_.listingRequests(), 5u);
    EXPECT_TRUE(log_.contains("Per-language Mimi encoder unavailable or incomplete for german; falling back to the "
                              "shared encoder + reprojection (#793)."));
    EXPECT_FALSE(fs::exists(bundle / "model.mil.partial")) << "cleared before the second try";
}

// Two failures with opposite results: a bundle the hub cannot deliver is logged and becomes
// nullopt, while a cancellation must reach the caller and not be mistaken for a reason to fall
// back.
TEST_F(PocketTtsResourceDownloaderTest, APackWithoutItsOwnEncoderFallsBackAndACancellationIsThrown) {
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::french24L, std::nullopt), std::nullopt);
    EXPECT_TRUE(log_.contains("Failed to fetch per-language Mimi encoder for french_24l: "));
    EXPECT_TRUE(log_.contains(". Falling back to the shared encoder + reprojection (#793)."));

    std::stop_source stop;
    // Returning nullopt lets the hub answer as usual, so the only disturbance is the stop request,
    // and it arrives while the download is already under way.
    hub_.setInterceptor([&stop](const auto&) -> std::optional<testsupport::LoopbackHttpServer::Reply> {
        stop.request_stop();
        return std::nullopt;
    });
    // The exception is caught by hand because the check needs the exception pointer. Coming back
    // normally, even with nullopt, would mean the cancellation had been swallowed.
    try {
        Downloader::ensurePackMimiEncoder(Language::german, std::nullopt, stop.get_token());
        ADD_FAILURE() << "a cancelled download returned";
    } catch (...) {
        EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception()));
    }
}

TEST_F(PocketTtsResourceDownloaderTest, VoicesAreFetchedOnceUnderTheirSanitisedName) {
    const auto folder = languageFolder("english");
    // ensureVoice() expects the constants folder to exist and does not create it, as the last step
    // of this test shows.
    fs::create_directories(folder / "constants_bin");
    // Sanitising drops the dots and the slash, so "../alba" becomes "alba" and the file lands in
    // constants_bin. The request and both log lines use the cleaned name.
    const auto voice = Downloader::ensureVoice("../alba", Language::english, folder);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, TinyPocketTtsRepository::voiceSeqLen);
    EXPECT_THAT(newFileRequests(), ElementsAre("v2.1/english/constants_bin/alba.safetensors"));
    EXPECT_TRUE(log_.contains("Downloading voice 'alba' for english from HuggingFace (alba.safetensors)..."));
    EXPECT_TRUE(log_.contains("Downloaded voice 'alba' ("));

    // "al-ba" also cleans to "alba", so it finds the file already fetched and makes no request.
    EXPECT_EQ(Downloader::ensureVoice("al-ba", Language::english, folder).cacheSnapshot->cacheSeqLen,
              TinyPocketTtsRepository::voiceSeqLen);
    EXPECT_THAT(newFileRequests(), IsEmpty());

    // Nothing is left of this name after sanitising, so it is refused; the message quotes the name
    // as it was given.
    EXPECT_THAT([&] { Downloader::ensureVoice("../!?", Language::english, folder); },
                ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                           WhatIs("Processing failed: Invalid voice name: ../!?")));
    EXPECT_THAT([&] { Downloader::ensureVoice("nova", Language::english, folder); },
                ThrowsKind<AssetDownloader::Error>(
                    AssetDownloader::ErrorKind::invalidResponse,
                    WhatIs("Unexpected response (status 404) while downloading nova voice prompt (english)")));
    EXPECT_THAT(newFileRequests(), ElementsAre("v2.1/english/constants_bin/nova.safetensors"));
    // After the 404 the folder holds only the earlier voice: the failed download leaves neither an
    // empty nor a partial nova file.
    EXPECT_THAT(listing(folder / "constants_bin"), ElementsAre("alba.safetensors"));

    // The pack's constants folder is not made for a voice.
    EXPECT_THROW(Downloader::ensureVoice("alba", Language::german, languageFolder("german")), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(languageFolder("german")));
}

}  // namespace
}  // namespace sonwright
