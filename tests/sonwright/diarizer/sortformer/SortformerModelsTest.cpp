/*
 * Checks how the model wrapper loads a streaming model, feeds it and reads its outputs. Tiny
 * bundles whose outputs can be computed by hand show that inputs are copied and padded correctly,
 * while models with fixed outputs show which output name wins and which error follows when one is
 * missing. Further tests cover the geometry embedded in the metadata and the choice of compute
 * units, which depends on the configuration, the machine's memory and the environment.
 */
#include "sonwright/diarizer/sortformer/SortformerModels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/SystemProbe.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinySortformerModels.hpp"

namespace sonwright {
namespace {

using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;
using testsupport::TinySortformerModels;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(SortformerModels, TheTinyBundleLoadsFromAFolderAndAPackageAndRunsAStep) {
    testsupport::TemporaryDirectory folder;
    const auto& config = SortformerConfig::defaultConfig();
    const auto bundle = TinySortformerModels::writeStreamingBundle(folder.path(), "Sortformer_v2.1");
    const auto package = TinySortformerModels::writeStreamingPackage(folder.path() / "package", "Sortformer_v2.1");
    // A bundle and a package must behave alike, so both go through the same checks.
    for (const auto& path : {bundle, package}) {
        const auto models = SortformerModels::load(config, path, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_GE(models.compilationDuration(), 0.0);
        ASSERT_TRUE(models.embeddedConfig()) << path;
        EXPECT_EQ(*models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

        // Two cache rows of 3s; a FIFO longer than its array is cut to 40 rows.
        const std::vector<float> cache(2 * 512, 3.0f);
        std::vector<float> fifo(41 * 512, -1.0f);
        const std::vector<float> chunk(104 * 128, 2.0f);
        const auto out = models.runMainModel(chunk, 104, cache, 2, fifo, 40, config);
        // 104 mel frames at 8 per output row make 13 valid rows.
        EXPECT_EQ(out.chunkLength, 13);
        // The predictions span the full arrays, however few rows are in use: 188 for the cache, 40
        // for the FIFO and 1 + 6 + 7 = 14 for the chunk, with four speakers each.
        ASSERT_EQ(out.predictions.size(), (188u + 40u + 14u) * 4u);
        EXPECT_FLOAT_EQ(out.predictions[0], sigmoid(3.0f));
        EXPECT_FLOAT_EQ(out.predictions[2 * 4], 0.5f) << "the rest of the cache array is zero";
        // Row 188 + 39 is the last FIFO row. The FIFO starts after the whole cache array, not
        // after the two rows in use.
        EXPECT_FLOAT_EQ(out.predictions[(188 + 39) * 4], sigmoid(-1.0f));
        ASSERT_EQ(out.chunkEmbeddings.size(), 14u * 512u);
        EXPECT_FLOAT_EQ(out.chunkEmbeddings[0], 2.0f);
        EXPECT_FLOAT_EQ(out.chunkEmbeddings[13 * 512], 0.0f) << "mel frames past the chunk are zero";

        // The next step overwrites every input: no cache now.
        const auto next = models.runMainModel(chunk, 104, {}, 0, {}, 0, config);
        // The first cache row held 3 a moment ago. A result of 0.5 proves that it was cleared and
        // that nothing is left over from the previous step.
        EXPECT_FLOAT_EQ(next.predictions[0], 0.5f);
    }
}

TEST(SortformerModels, ABundleWhoseOnlyEmbeddingOutputIs16BitIsWidenedWhereThePlatformAllowsIt) {
    testsupport::TemporaryDirectory folder;
    const auto& config = SortformerConfig::defaultConfig();
    const auto bundle = TinySortformerModels::writeStreamingBundle(folder.path(), "Narrow", {}, std::nullopt, true);
    auto models = SortformerModels::load(config, bundle, MLComputeUnits::cpuOnly);
    // 112 mel frames fill the chunk array completely, so all 14 embedding rows carry data.
    const std::vector<float> chunk(112 * 128, 0.25f);
    const auto out = models.runMainModel(chunk, 112, {}, 0, {}, 0, config);
    ASSERT_EQ(out.chunkEmbeddings.size(), 14u * 512u);
    // The last value of the first row: widening has to reach the whole row, not just its start.
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[511], 0.25f);

    // The switch acts on a model that is already loaded. With it off, the 16-bit output counts as
    // missing, and the error names the output.
    models.setAcceptsFloat16Embeddings(false);  // an older platform
    EXPECT_THAT([&] { models.runMainModel(chunk, 112, {}, 0, {}, 0, config); },
                ThrowsKind<SortformerError>(SortformerError::Kind::inferenceFailed,
                                            testsupport::WhatIs("Inference failed: Missing chunk_pre_encoder_embs_out")));
}

TEST(SortformerModels, TheEmbeddedGeometryNeedsEveryKeyAsADecimalInteger) {
    const auto base = TinySortformerModels::Geometry{}.metadata();
    struct Case {
        const char* key;
        std::optional<std::string> value;  // absent: the key is removed
        // Absent when the embedded geometry as a whole must be rejected.
        std::optional<std::int64_t> chunkLen;
    };
    // A sign is accepted and a negative value passes without a range check. Trailing letters, an
    // empty string and a number too large for 64 bits are refused. Removing fifo_len shows that
    // one bad key discards the whole geometry, even though chunk_len is still good.
    const Case cases[] = {
        {"chunk_len", "+12", 12},        {"chunk_len", "-12", -12},  {"chunk_len", "12a", std::nullopt},
        {"chunk_len", "", std::nullopt}, {"fifo_len", std::nullopt, std::nullopt},
        {"chunk_len", "99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so one broken key does not leak into the next case.
        auto metadata = base;
        if (c.value) {
            metadata[c.key] = *c.value;
        } else {
            metadata.erase(c.key);
        }
        TinySortformerModels::StreamingOptions options;
        options.metadata = metadata;
        const SortformerModels models(SortformerConfig::defaultConfig(), TinySortformerModels::makeStreamingModel(options), 0);
        const auto embedded = models.embeddedConfig();
        EXPECT_EQ(embedded.has_value(), c.chunkLen.has_value()) << c.key << " = " << c.value.value_or("(none)");
        if (embedded && c.chunkLen) {
            EXPECT_EQ(embedded->chunkLen, *c.chunkLen);
        }
    }
}

// A model whose outputs are exactly `outputs`, whatever the inputs.
std::shared_ptr<coreml::MLModel> modelWithOutputs(coreml::MLDictionaryFeatureProvider::Dictionary outputs) {
    coreml::MLModelDescription description;
    const auto& g = TinySortformerModels::Geometry{};
    // The inputs are declared in full, although the function below ignores them, so the wrapper
    // finds the arrays it fills for a step.
    description.inputs = {testsupport::arrayFeature("chunk", {1, g.chunkMelFrames(), 128}),
                          testsupport::arrayFeature("chunk_lengths", {1}, MLMultiArrayDataType::int32),
                          testsupport::arrayFeature("spkcache", {1, 188, 512}),
                          testsupport::arrayFeature("spkcache_lengths", {1}, MLMultiArrayDataType::int32),
                          testsupport::arrayFeature("fifo", {1, 40, 512}),
                          testsupport::arrayFeature("fifo_lengths", {1}, MLMultiArrayDataType::int32)};
    // The outputs are captured by value, because the model outlives this call.
    return testsupport::makeFunctionModel(description,
                                          [outputs](const coreml::MLFeatureProvider&, coreml::MLState*) { return outputs; });
}

coreml::MLFeatureValue values(std::vector<double> v, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    // The size is taken first, because v is moved from in the next statement.
    const auto count = static_cast<std::int64_t>(v.size());
    return coreml::MLFeatureValue::fromMultiArray(testsupport::arrayOf({count}, std::move(v), type));
}

TEST(SortformerModels, OutputsAreReadThroughTheirNamesInOrderOfPreference) {
    using coreml::MLMultiArrayDataType;
    const auto& config = SortformerConfig::defaultConfig();
    const auto run = [&](coreml::MLDictionaryFeatureProvider::Dictionary outputs, bool float16 = true) {
        SortformerModels models(config, modelWithOutputs(std::move(outputs)), 0);
        models.setAcceptsFloat16Embeddings(float16);
        // Empty inputs with zero lengths are enough, since the outputs are fixed.
        return models.runMainModel({}, 0, {}, 0, {}, 0, config);
    };
    const auto i32 = MLMultiArrayDataType::int32;
    const auto out = run({{"speaker_preds_out", values({1})},
                          {"speaker_preds", values({2})},
                          {"chunk_pre_encoder_lengths_out", values({}, i32)},
                          {"chunk_pre_encoder_lengths", values({5}, i32)},
                          {"chunk_pre_encoder_embs", values({7})}});
    // Both names are present and the one ending in _out wins, giving 1 and not 2.
    EXPECT_EQ(out.predictions, std::vector<float>{1});
    EXPECT_EQ(out.chunkLength, 5) << "an empty length output counts as missing";
    // Only the plain name is there, so it serves as the fallback for the embeddings.
    EXPECT_EQ(out.chunkEmbeddings, std::vector<float>{7});

    // A 16-bit embedding output is widened where the platform gives such outputs.
    const coreml::MLDictionaryFeatureProvider::Dictionary narrow{
        {"speaker_preds", values({1})},
        {"chunk_pre_encoder_lengths", values({1}, i32)},
        {"chunk_pre_encoder_embs_out", values({0.5}, MLMultiArrayDataType::float16)}};
    // 0.5 is exact in 16 bits, so widening must reproduce it without rounding.
    EXPECT_EQ(run(narrow).chunkEmbeddings, std::vector<float>{0.5f});
    EXPECT_THAT([&] { run(narrow, false); },
                ThrowsKind<SortformerError>(SortformerError::Kind::inferenceFailed,
                                            testsupport::WhatIs("Inference failed: Missing chunk_pre_encoder_embs_out")));

    // Pairs a set of outputs that lacks one usable entry with the message expected for it.
    struct Missing {
        coreml::MLDictionaryFeatureProvider::Dictionary outputs;
        const char* message;
    };
    // The last case runs with 16-bit embeddings allowed and still fails: such an output is taken
    // under chunk_pre_encoder_embs_out, as shown above, but not under the plain name.
    const Missing missing[] = {
        {{{"chunk_pre_encoder_lengths", values({1}, i32)}, {"chunk_pre_encoder_embs", values({1})}},
         "Missing speaker_preds or speaker_preds_out"},
        {{{"speaker_preds", values({1})}, {"chunk_pre_encoder_lengths_out", values({}, i32)},
          {"chunk_pre_encoder_embs", values({1})}},
         "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {{{"speaker_preds", values({1})}, {"chunk_pre_encoder_lengths", values({1}, i32)},
          {"chunk_pre_encoder_embs", values({1}, MLMultiArrayDataType::float16)}},
         "Missing chunk_pre_encoder_embs_out"},
    };
    for (const auto& m : missing) {
        EXPECT_THAT([&] { run(m.outputs); },
                    ThrowsKind<SortformerError>(SortformerError::Kind::inferenceFailed,
                                                testsupport::ErrorProperty(&SortformerError::message, std::string(m.message))));
    }
}

TEST(SortformerModels, ComputeUnitsSteerLargeFp16HeadsToTheCpuOnSmallMachines) {
    testsupport::TemporaryDirectory root;
    // Fakes a machine by writing its memory size into a proc/meminfo below the temporary root.
    // Each call overwrites the file, so a probe is used before the next one is made.
    const auto machine = [&](const char* kilobytes) {
        std::filesystem::create_directories(root.path() / "proc");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the probe can read it.
        std::ofstream(root.path() / "proc" / "meminfo") << "MemTotal:       " << kilobytes << " kB\n";
        return platform::SystemProbe(root.path());
    };
    testsupport::LogCapture log;
    auto palettized = SortformerConfig::highContextV2();
    palettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    // 4194304 kB are 4 GiB. Even there, neither a palettized high-context model nor the default
    // configuration is moved to the CPU; it takes a large head and fp16 together.
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(palettized, machine("4194304")), MLComputeUnits::all);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::defaultConfig(), machine("4194304")),
              MLComputeUnits::all);
    // 8283750 / 1048576 is about 7.9, just under the limit, and the log line shows it with one
    // decimal.
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2_1(), machine("8283750")),
              MLComputeUnits::cpuOnly);
    EXPECT_TRUE(log.contains("Loading large fp16 highContextV2_1 head on a 7.9GB device with .cpuOnly"));
    // 8388608 kB are exactly 8 GiB, which no longer counts as small.
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2_1(), machine("8388608")),
              MLComputeUnits::all);

    {
        // The block ends this environment before the next one begins, so the two do not nest.
        testsupport::ScopedEnvironment withoutCi;
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
        EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }
    testsupport::ScopedEnvironment ci{{{"CI", "1"}}};
    // With CI set, the default changes from all units to the CPU and the neural engine, which
    // leaves out the GPU.
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

}  // namespace
}  // namespace sonwright
