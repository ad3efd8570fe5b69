// The PocketTTS model store over a loopback hub and a temporary synthesis cache, with tiny
// bundles run through the runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "coreml/MLModel.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsBundle.hpp"
#include "sonwright/tts/pockettts/PocketTtsModelStore.hpp"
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
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using ModelKind = PocketTtsLayerKeys::ModelKind;

// Matches the error's kind and its message property exactly, so a test tells one missing part from
// another by the wording.
auto notFound(const std::string& message) {
    return ThrowsKind<PocketTTSError>(PocketTTSError::Kind::modelNotFound,
                                      testsupport::ErrorProperty(&PocketTTSError::message, message));
}

// The loopback server, hub, log and cache folders used below come from the base fixture. This
// class adds the way to build a store for them.
class PocketTtsModelStoreTest : public testsupport::PocketTtsHubFixture {
protected:
    // Builds a store without loading it, so a test can prepare the cache folder or check the
    // unloaded state before it calls loadIfNeeded. The defaults are the GPU placement in fp16, and
    // a test passes capabilities just to restrict what the runtime offers.
    std::unique_ptr<PocketTtsModelStore> store(Language language, Placement placement = Placement::gpu,
                                               Precision precision = Precision::fp16,
                                               coreml::MLRuntimeCapabilities capabilities = {}) {
        return std::make_unique<PocketTtsModelStore>(language, std::nullopt, precision, placement,
                                                     PocketTtsComputeUnits::defaultUnits(), capabilities);
    }
};

TEST_F(PocketTtsModelStoreTest, EveryAccessorNamesWhatIsMissingBeforeALoad) {
    auto s = store(Language::english);
    const struct {
        const char* message;
        // Each call captures the store by reference, so the table must not outlive it. The calls
        // run later, inside the matcher, where the exception is caught.
        std::function<void()> call;
    } cases[] = {
        {"PocketTTS cond_step model not loaded", [&] { s->condStep(); }},
        {"PocketTTS cond_prefill model not loaded", [&] { s->condPrefill(); }},
        {"PocketTTS flowlm_step model not loaded", [&] { s->flowlmStep(); }},
        {"PocketTTS flow_decoder model not loaded", [&] { s->flowDecoder(); }},
        {"PocketTTS mimi_decoder model not loaded", [&] { s->mimiDecoder(); }},
        {"PocketTTS constants not loaded", [&] { s->constants(); }},
        {"PocketTTS repository not loaded", [&] { s->repoDir(); }},
        {"PocketTTS repository not loaded", [&] { s->voiceData("alba"); }},
        {"Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.", [&] { s->mimiEncoder(); }},
        {"Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.", [&] { s->cloneVoice(cloningReference()); }},
        {"PocketTTS state models not loaded", [&] { s->stateModels(); }},
        {"PocketTTS cond_step layer keys not discovered", [&] { s->condStepLayerKeys(); }},
        {"PocketTTS flowlm_step layer keys not discovered", [&] { s->flowlmStepLayerKeys(); }},
        {"PocketTTS mimi_decoder keys not discovered", [&] { s->mimiDecoderKeys(); }},
    };
    for (const auto& c : cases) EXPECT_THAT(c.call, notFound(c.message)) << c.message;
    // The query methods answer false or empty instead of throwing, so callers can ask before they
    // load anything.
    EXPECT_FALSE(s->hasCondPrefill());
    EXPECT_FALSE(s->condPrefillLayerKeysIfLoaded());
    EXPECT_FALSE(s->isMimiEncoderAvailable());
    // Neither building the store nor asking an unloaded one for its parts contacts the hub. Even
    // voiceData, which can download a voice later on, stops at the missing repository.
    EXPECT_EQ(server_.connectionCount(), 0u);
}

// Follows one GPU load from the first log line to the constants. The 24-layer French pack gives 24
// cache keys, which shows that the names come from the bundle and are not fixed for six layers.
TEST_F(PocketTtsModelStoreTest, TheGpuPlacementLoadsFourModelsWithDiscoveredNames) {
    auto s = store(Language::french24L, Placement::gpu, Precision::int8);
    s->loadIfNeeded();
    EXPECT_EQ(s->repoDir(), languageFolder("french_24l"));
    // One bundle serves both roles: cond_prefill.mlmodelc is loaded once and handed out as the
    // step model and as the prefill model, so their layer keys are equal as well.
    EXPECT_EQ(s->condStep(), s->condPrefill());
    EXPECT_TRUE(s->hasCondPrefill());
    EXPECT_EQ(s->condStepLayerKeys().cacheKeys.size(), 24u);
    EXPECT_EQ(s->condPrefillLayerKeysIfLoaded(), s->condStepLayerKeys());
    EXPECT_EQ(s->flowlmStepLayerKeys().transformerOut, "transformer_out");
    EXPECT_EQ(s->mimiDecoderKeys().audioOutput, "audio");
    EXPECT_EQ(s->constants()->bosEmbedding.size(), 32u);
    // With the default units the flow decoder may use all compute units while the Mimi decoder is
    // held to the CPU. The log lines below repeat the same split.
    EXPECT_EQ(s->flowDecoder()->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(s->mimiDecoder()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_THAT([&] { s->stateModels(); }, notFound("PocketTTS state models not loaded"));
    for (const auto* line : {"Loading PocketTTS CoreML models (language=french_24l, precision=int8)...",
                             "Loaded cond_prefill.mlmodelc (computeUnits=all)",
                             "Loaded flowlm_stepv2.mlmodelc (computeUnits=all)",
                             "Loaded flow_decoder_fused.mlmodelc (computeUnits=all)",
                             "Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)", "PocketTTS constants loaded"}) {
        EXPECT_TRUE(log_.containsExactly(line, platform::LogType::info)) << line;
    }
    EXPECT_TRUE(log_.contains("All PocketTTS models loaded in "));

    // A second load returns at once: no request, no line.
    const auto connections = server_.connectionCount();
    log_.clear();
    s->loadIfNeeded();
    EXPECT_EQ(server_.connectionCount(), connections);
    EXPECT_EQ(log_.count(), 0u);
}

// On this placement the layer keys equal the fixed six-layer sets instead of names discovered from
// the bundle. The conditioner again fills both the step and the prefill role.
TEST_F(PocketTtsModelStoreTest, TheNeuralEnginePlacementLoadsItsBundlesWithFixedNames) {
    auto s = store(Language::english, Placement::ane, Precision::int8);
    s->loadIfNeeded();
    EXPECT_EQ(s->condStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, ModelKind::conditioner));
    EXPECT_EQ(s->flowlmStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, ModelKind::flowLM));
    EXPECT_EQ(s->condStep(), s->condPrefill());
    EXPECT_EQ(s->flowlmStep()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    // The units differ within this placement: the conditioner is loaded for all units, the flow
    // model for the CPU and Neural Engine.
    EXPECT_TRUE(log_.containsExactly("Loaded cond_prefill_ane.mlmodelc (computeUnits=all)", platform::LogType::info));
    EXPECT_TRUE(log_.containsExactly("Loaded flowlm_step_ane.mlmodelc (computeUnits=cpuAndNeuralEngine)",
                                     platform::LogType::info));
    // A placement fetches its own bundles alone, so the GPU conditioner must not appear in the
    // language folder.
    EXPECT_FALSE(fs::exists(languageFolder("english") / "cond_prefill.mlmodelc"));
}

// Loads the stateful bundle from a cache filled by hand. The state bundle, the Mimi decoder and
// the constants are all this placement needs, so with the three in place the load makes no
// connection.
TEST_F(PocketTtsModelStoreTest, TheStatefulPlacementLoadsBothFunctionsOfOneBundle) {
    const auto folder = languageFolder("german");
    TinyPocketTtsRepository::writePocketState(folder);
    TinyPocketTtsRepository::writeMimiDecoder(folder);
    TinyPocketTtsRepository::writeConstants(folder / "constants_bin", 6);
    auto s = store(Language::german, Placement::aneState);
    s->loadIfNeeded();
    EXPECT_EQ(server_.connectionCount(), 0u);
    const auto models = s->stateModels();
    // The same bundle is opened twice with different function names, giving one model to take in
    // the prompt and one to generate.
    EXPECT_EQ(models.prefill->configuration().functionName, "prefill");
    EXPECT_EQ(models.generate->configuration().functionName, "generate");
    EXPECT_EQ(models.prefill->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    // The separate conditioner and flow models are not part of this placement, so their accessors
    // keep reporting them as not loaded even after a successful load.
    EXPECT_FALSE(s->hasCondPrefill());
    EXPECT_THAT([&] { s->condStep(); }, notFound("PocketTTS cond_step model not loaded"));
    EXPECT_THAT([&] { s->flowlmStepLayerKeys(); }, notFound("PocketTTS flowlm_step layer keys not discovered"));
    EXPECT_EQ(s->mimiDecoderKeys().audioOutput, "audio");
    EXPECT_TRUE(log_.containsExactly(
        "Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)",
        platform::LogType::info));
    EXPECT_TRUE(log_.contains("PocketTTS state-pipeline models loaded in "));
}

// The runtime check comes after the download: files are requested and the folder is remembered
// before the error is thrown. A caller that catches it finds repoDir usable but no state models.
TEST_F(PocketTtsModelStoreTest, WithoutStatefulModelsTheLoadStopsAfterTheDownloadAndKeepsTheFolder) {
    const auto folder = languageFolder("english");
    // Leaves the cache incomplete on purpose, so the load has something to request and the check
    // on fileRequests can show that the download ran.
    TinyPocketTtsRepository::writePocketState(folder);  // the decoder and constants still missing
    auto s = store(Language::english, Placement::aneState, Precision::fp16, {.statefulModels = false});
    EXPECT_THAT([&] { s->loadIfNeeded(); },
                ThrowsKind<PocketTTSError>(
                    PocketTTSError::Kind::processingFailed,
                    testsupport::ErrorProperty(&PocketTTSError::message,
                                               "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState "
                                               "and multifunction CoreML models).")));
    EXPECT_FALSE(hub_.fileRequests().empty());
    EXPECT_TRUE(log_.contains("Loading PocketTTS CoreML models (language=english, precision=fp16)..."));
    EXPECT_EQ(s->repoDir(), folder);
    EXPECT_THAT([&] { s->stateModels(); }, notFound("PocketTTS state models not loaded"));
}

// Pins what a store looks like after key discovery fails midway. The models are kept before
// discovery starts and the constants are loaded after it, so the first survive and the second are
// absent.
TEST_F(PocketTtsModelStoreTest, AFailedDiscoveryKeepsTheModelsAndIsNotRetried) {
    const auto folder = languageFolder("english");
    auto s = store(Language::english);
    s->loadIfNeeded();  // fills the cache
    // Swaps in a conditioner with five layers where the English pack expects six. The bundle is
    // present and loads, so the next store accepts the cached files and fails at discovery.
    fs::remove_all(folder / "cond_prefill.mlmodelc");
    TinyPocketTtsRepository::writeConditioner(folder, "cond_prefill.mlmodelc", 5);

    auto broken = store(Language::english);
    EXPECT_THAT([&] { broken->loadIfNeeded(); },
                ThrowsKind<PocketTtsLayerKeys::DiscoveryError>(
                    PocketTtsLayerKeys::DiscoveryError::Kind::shapeMismatch,
                    WhatIs("PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5")));
    // The models are already held, so a second load counts as done and returns without trying
    // discovery again. The keys and constants therefore stay missing, and the accessors say so.
    EXPECT_NO_THROW(broken->loadIfNeeded());
    EXPECT_NE(broken->condStep(), nullptr);
    EXPECT_THAT([&] { broken->condStepLayerKeys(); }, notFound("PocketTTS cond_step layer keys not discovered"));
    EXPECT_THAT([&] { broken->constants(); }, notFound("PocketTTS constants not loaded"));
}

TEST_F(PocketTtsModelStoreTest, VoicesAreKeptUnderTheNameAsGiven) {
    auto s = store(Language::english);
    s->loadIfNeeded();
    // Removing the file after the load forces the first voiceData call to download it, which makes
    // the number of requests a measure of the caching.
    fs::remove(languageFolder("english") / "constants_bin" / "alba.safetensors");
    // Called for its side effect: it takes the requests made so far, so the next call returns just
    // the ones that follow.
    newFileRequests();
    const auto alba = s->voiceData("alba");
    EXPECT_EQ(s->voiceData("alba"), alba);
    // The hyphenated name leads to the same voice file, already on disk by now, so no second
    // request is made. The cache key is the name as given, hence a separate object with equal
    // contents.
    const auto hyphenated = s->voiceData("al-ba");
    EXPECT_NE(hyphenated, alba) << "cached apart";
    EXPECT_EQ(hyphenated->cacheSnapshot->cacheSeqLen, alba->cacheSnapshot->cacheSeqLen);
    EXPECT_THAT(newFileRequests(), ElementsAre("v2.1/english/constants_bin/alba.safetensors"));

    EXPECT_THROW(s->voiceData("nova"), AssetDownloader::Error);
    EXPECT_THROW(s->voiceData("nova"), AssetDownloader::Error);
    // Each of the two attempts sent a request of its own, so a voice that appears on the hub later
    // can still be found by the same store.
    EXPECT_EQ(newFileRequests().size(), 2u) << "failures are not cached";
}

TEST_F(PocketTtsModelStoreTest, EnglishClonesWithTheSharedEncoderAndNoProjection) {
    auto s = store(Language::english);
    s->loadIfNeeded();
    newFileRequests();
    // The encoder is not part of the normal load. It is fetched by this separate call, and for
    // English it comes from the repository's root and not from the language folder.
    s->loadMimiEncoderIfNeeded();
    for (const auto& request : newFileRequests()) EXPECT_TRUE(request.starts_with("mimi_encoderv2.mlmodelc/")) << request;
    EXPECT_TRUE(s->isMimiEncoderAvailable());
    log_.clear();
    const auto voice = s->cloneVoice(cloningReference());
    EXPECT_EQ(voice.promptLength, 25);
    // The prompt has 25 rows of 1024 values, so this index is the first value of the last row. The
    // shared test encoder writes 24 / 16 = 1.5 there, and a projection would change it.
    EXPECT_EQ(voice.audioPrompt[24 * 1024], 24.0F / 16.0F) << "the shared encoder's rows, unprojected";
    EXPECT_THAT(log_.warnings(), IsEmpty());
}

// The German pack brings its own encoder, which is preferred, so the shared one is not even
// downloaded. Its test rows are twice the shared ones, 3.0 instead of 1.5 in the last row, so the
// value shows which encoder ran.
TEST_F(PocketTtsModelStoreTest, GermanClonesWithItsOwnEncoderWithoutProjection) {
    auto s = store(Language::german);
    s->loadIfNeeded();
    s->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(log_.contains("Loading pack-local Mimi encoder (german)..."));
    EXPECT_FALSE(fs::exists(repoFolder() / "mimi_encoderv2.mlmodelc"));
    const auto voice = s->cloneVoice(cloningReference());
    EXPECT_EQ(voice.audioPrompt[24 * 1024], 2.0F * 24.0F / 16.0F) << "the pack encoder's rows, unprojected";
    EXPECT_THAT(log_.warnings(), IsEmpty());
}

// Covers the shared encoder's fallback paths. A clone succeeds with 25 rows in each case. What
// varies is whether the rows are projected and which warnings are logged, and one damaged file is
// enough to turn the projection off.
TEST_F(PocketTtsModelStoreTest, TheSharedEncoderProjectsWhenBothFilesAreWhole) {
    const std::string missingAssets =
        "PocketTTS speaker projection assets missing for french_24l (need encoder_recover_pinv.bin at repo root and "
        "speaker_proj_weight.bin in constants_bin). Live voice cloning will not place the voice correctly until "
        "they are available (#793).";
    const struct {
        Language language;
        std::function<void(const fs::path& repository, const fs::path& pack)> damage;
        std::vector<std::string> warnings;  // none: a projection
    } cases[] = {
        {Language::french24L, {}, {}},
        {Language::german, {},
         {"PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, "
         "which is unavailable \u2014 the shared-encoder fallback produces garbled/truncated output for this pack. "
         "Retry once the encoder can be downloaded, or use the 24-layer variant (german_24l) (#793)."}},
        {Language::french24L, [](const fs::path& repository, const fs::path&) { fs::remove(repository / "encoder_recover_pinv.bin"); },
         {missingAssets}},
        {Language::french24L,
         [](const fs::path&, const fs::path& pack) {
             // Cuts the file to one byte less than the size expected. It is then ignored as if
             // absent, which is why this case logs two warnings: the wrong size, then the missing
             // assets.
             fs::resize_file(pack / "constants_bin" / "speaker_proj_weight.bin", 131071);
         },
         {"PocketTTS projection file speaker_proj_weight.bin has 131071 bytes, expected 131072; ignoring.",
          missingAssets}},
    };
    // The German pack's own encoder is not on the hub for this test.
    hub_.setInterceptor([this](const auto& request) -> std::optional<Reply> {
        // The 404 makes the German store fall back to the shared encoder. Returning no reply
        // leaves all other requests to the hub's normal answers.
        if (request.path().find("mimi_encoderv3") != std::string::npos) return Reply::withStatus(404);
        return std::nullopt;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warnings.empty() ? "projected" : c.warnings.front());
        // Starts each case from an empty cache, so files damaged by the case before are downloaded
        // whole again.
        fs::remove_all(repoFolder());
        auto s = store(c.language);
        s->loadIfNeeded();
        s->loadMimiEncoderIfNeeded();
        // The damage is done after both loads, so the files are missing or short when cloning
        // reads them and are not simply downloaded again. An empty function stands for no damage
        // and must not be called.
        if (c.damage) c.damage(repoFolder(), s->repoDir());
        // Drops whatever the loads logged, so the warnings compared below come from cloning alone.
        log_.clear();
        const auto voice = s->cloneVoice(cloningReference());
        EXPECT_EQ(voice.promptLength, 25);
        // Unprojected rows keep the shared encoder's 1.5 at this place, so another value means
        // that the projection was applied.
        const bool projected = voice.audioPrompt[24 * 1024] != 24.0F / 16.0F;
        EXPECT_EQ(projected, c.warnings.empty());
        EXPECT_EQ(log_.warnings(), c.warnings);
        s->cloneVoice(cloningReference());
        // The second clone repeats the same warnings. The case with the short file reaches four
        // after two clones, and the projected case stays at zero.
        EXPECT_EQ(log_.warnings().size(), 2 * c.warnings.size()) << "nothing cached: each cloning tries again";
    }
}

}  // namespace
}  // namespace sonwright
