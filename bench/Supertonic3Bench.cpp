// Supertonic-3's host work for one 2.0 s chunk (29 latent frames, 8 denoising steps) on the
// tiny bundles of the test fixtures, whose models are near-instant: text encoding, the noise
// latent from the system random source, padding to the 128-frame bucket and the masks, the
// per-step arrays and reshapes, the crop and the cut of the audio. The baseline is the same
// model calls on inputs made once plus one plain copy of the audio out of the vocoder's
// array, measured in the same run; the difference is the host work.
// Counters: hostShareOfAudio (host work ÷ 2.0 s of audio, aim < 0.02) and timeVsBaseline /
// fastestVsBaseline.

#include <benchmark/benchmark.h>

#include <optional>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/supertonic3/Supertonic3ModelStore.hpp"
#include "sonwright/tts/supertonic3/Supertonic3MultiArray.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Synthesizer.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinySupertonic3Bundles.hpp"
#include "support/TinySupertonic3Style.hpp"

namespace {

using namespace sonwright;
using coreml::MLDictionaryFeatureProvider;
using Q = Supertonic3Quantization;

constexpr float chunkSeconds = 2.0F;
constexpr int steps = 8;

void hostWork(benchmark::State& state, Supertonic3VectorEstimator option) {
    const testsupport::TemporaryDirectory root;
    std::vector<std::string> files;
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(option.downloadVariant())) {
        if (name.starts_with("VectorEstimator")) files.push_back(name);
    }
    testsupport::TinySupertonic3Bundles::writeRepository(root.path() / "supertonic-3", files);
    auto store = std::make_shared<Supertonic3ModelStore>(root.path(), coreml::MLComputeUnits::cpuOnly, option);
    store->loadIfNeeded();
    std::vector<std::int64_t> indexer(0x1200);
    for (std::size_t i = 0; i < indexer.size(); ++i) indexer[i] = static_cast<std::int64_t>(i);
    const Supertonic3Synthesizer synthesizer(store, Supertonic3UnicodeProcessor(indexer));
    const auto voice = testsupport::tinyStyle(chunkSeconds);
    const std::string text = "The quick brown fox jumps over the lazy dog, twice.";

    // The baseline's inputs, made once.
    const auto frames = 29;
    const auto estimator = store->vectorEstimator(frames);
    const auto padded = estimator.paddedLength;
    const auto make = [](std::vector<float> values, std::vector<std::int64_t> shape) {
        return Supertonic3MultiArray::makeFloat32(values, shape);
    };
    const auto textIds = Supertonic3MultiArray::makeInt32(std::vector<std::int32_t>(128, 1), {1, 128});
    const auto textMask = make(std::vector<float>(128, 1.0F), {1, 1, 128});
    const auto styleTtl = make(voice.ttlValues, {1, 50, 256});
    const auto styleDp = make(voice.dpValues, {1, 8, 16});
    const auto latent = make(std::vector<float>(static_cast<std::size_t>(144 * padded), 0.5F), {1, 144, padded});
    const auto latentMask = make(std::vector<float>(static_cast<std::size_t>(padded), 1.0F), {1, 1, padded});
    const auto cropped = make(std::vector<float>(144 * frames, 0.5F), {1, 144, frames});
    const MLDictionaryFeatureProvider durationInputs{{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}};
    const MLDictionaryFeatureProvider encoderInputs{{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}};
    const auto textEmb = store->textEncoder()->prediction(encoderInputs)->multiArray("text_emb");
    const MLDictionaryFeatureProvider estimatorInputs{
        {"noisy_latent", latent},       {"text_emb", textEmb},
        {"style_ttl", styleTtl},        {"latent_mask", latentMask},
        {"text_mask", textMask},        {"current_step", make({0.0F}, {1})},
        {"total_step", make({8.0F}, {1})}};
    const MLDictionaryFeatureProvider vocoderInputs{{"latent", cropped}};

    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            10, 5, [&](int) { benchmark::DoNotOptimize(synthesizer.infer(text, "en", voice, steps, 1.0F)); },
            [&](int) {
                benchmark::DoNotOptimize(store->durationPredictor()->prediction(durationInputs));
                benchmark::DoNotOptimize(store->textEncoder()->prediction(encoderInputs));
                for (int step = 0; step < steps; ++step) benchmark::DoNotOptimize(estimator.model->prediction(estimatorInputs));
                const auto wav = store->vocoder()->prediction(vocoderInputs)->multiArray("wav");
                const auto* first = wav->dataAs<float>();
                benchmark::DoNotOptimize(std::vector<float>(first, first + wav->count()));
            });
    }
    times->report(state);
    state.counters["hostShareOfAudio"] = (times->measured - times->baseline) / chunkSeconds;
}

void BM_Supertonic3ChunkBucketed(benchmark::State& state) { hostWork(state, Supertonic3VectorEstimator::aneBucketed(Q::int4)); }
void BM_Supertonic3ChunkDynamic(benchmark::State& state) { hostWork(state, Supertonic3VectorEstimator::dynamic(Q::int8)); }

BENCHMARK(BM_Supertonic3ChunkBucketed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Supertonic3ChunkDynamic)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
