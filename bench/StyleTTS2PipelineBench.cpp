// StyleTTS2's stage pipeline on the host, each figure against a baseline measured in
// alternating blocks of the same run, on the calling thread:
//  - the two expansions of a 256-token chunk to its shifted frames (StyleTTS2GlueOps's
//    frame tokens and two column copies) against two bare single-threaded cblas_sgemm calls
//    of the aligned products of the same shapes (aim: within 1.2x);
//  - the host glue of one 256-token chunk with instant in-process stage models (every
//    prediction hands back a prepared array) as a share of the chunk's audio duration (aim:
//    below 5%), and against the bare predictions of those models alone.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/styletts2/StyleTTS2GlueOps.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Synthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"

// Times two pieces of host work, each handed to PairedTimes as a lambda together with a baseline
// lambda, and reports how they compare. The first benchmark spreads token columns over frames and
// is held against matrix products with the same output shapes. The second fills a model store with
// stages that return ready arrays, runs a whole synthesis through it and compares that with
// calling the stages directly. Durations, logits and prepared arrays must all agree on three
// frames per token. Both benchmarks set OpenBLAS to one thread before timing.
extern "C" void openblas_set_num_threads(int threads);

namespace {

namespace fs = std::filesystem;
using sonwright::StyleTTS2GlueOps;

// 256 tokens at 3 frames each give 768 frames. The buffers and stage arrays below are sized from
// this product, so the durations must add up to it.
constexpr std::int64_t tokens = 256, framesPerToken = 3, frames = tokens * framesPerToken;
constexpr std::int64_t textChannels = 512, predictorChannels = 640, bertWidth = 768, durationBins = 50;
constexpr std::int64_t samplesPerFrame = 300, sampleRate = 24000;

// A fixed seed makes the data repeat from run to run with the same standard library. Values lie in
// [-1, 1).
std::vector<float> randomValues(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> values(count);
    for (auto& value : values) value = uniform(random);
    return values;
}

void BM_StyleTTS2ExpansionToFrames(benchmark::State& state) {
    // The setting is process-wide and is repeated in both benchmarks, because a benchmark filter
    // can run either one alone.
    openblas_set_num_threads(1);
    const auto d = randomValues(tokens * predictorChannels, 1);  // N × Cp
    const auto tEn = randomValues(textChannels * tokens, 2);    // Ct × N
    // The parentheses matter: they make 256 entries of 3, where braces would make a two-element
    // list.
    const std::vector<std::int64_t> durations(tokens, framesPerToken);
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations).matrix;  // for the bare products
    std::vector<float> dT(d.size()), en(predictorChannels * frames), asr(textChannels * frames);
    // The frame-to-token list is built once per call and serves both expansions, so its cost is
    // part of the measured time. The flag tells the two layouts apart: true for d, stored token by
    // token, and false for tEn, stored channel by channel.
    const auto measured = [&](int) {
        const auto frameTokens = StyleTTS2GlueOps::shiftedFrameTokens(durations);
        benchmark::DoNotOptimize(
            StyleTTS2GlueOps::expandToFrames(d, predictorChannels, tokens, true, frameTokens).data());
        benchmark::DoNotOptimize(StyleTTS2GlueOps::expandToFrames(tEn, textChannels, tokens, false, frameTokens).data());
    };
    // Each product multiplies channels × 256 by the 256 × 768 alignment matrix, giving 640 × 768
    // and 512 × 768 outputs. With beta at 0 the outputs are overwritten, so repeated calls do not
    // accumulate.
    const auto bare = [&](int) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, predictorChannels, frames, tokens, 1.0F, dT.data(),
                    tokens, alignment.data(), frames, 0.0F, en.data(), frames);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, textChannels, frames, tokens, 1.0F, tEn.data(), tokens,
                    alignment.data(), frames, 0.0F, asr.data(), frames);
        benchmark::DoNotOptimize(en.data());
        benchmark::DoNotOptimize(asr.data());
    };
    for (auto _ : state) {
        const benchsupport::PairedTimes times(10, 5, measured, bare);
        times.report(state);
    }
}
// One iteration is enough because the repetition happens inside PairedTimes.
BENCHMARK(BM_StyleTTS2ExpansionToFrames)->Unit(benchmark::kMillisecond)->Iterations(1);


// The element count is taken before the shape is moved into the array. An empty shape would count
// as one element, since the product starts at 1.
std::shared_ptr<coreml::MLMultiArray> filled(coreml::MLMultiArray::Shape shape, unsigned seed) {
    std::size_t count = 1;
    for (const auto dimension : shape) count *= static_cast<std::size_t>(dimension);
    const auto values = randomValues(count, seed);
    return testsupport::arrayOf(std::move(shape), std::vector<double>(values.begin(), values.end()));
}

void BM_StyleTTS2ChunkHostGlue(benchmark::State& state) {
    openblas_set_num_threads(1);
    // Three bins far above zero and the rest far below: three frames per token.
    std::vector<double> logits(tokens * durationBins, -20.0);
    // Under a sigmoid, 20 gives almost 1 and -20 about 2e-9, so a token's 50 bins sum to about 3.
    // The literal 3 has to change together with framesPerToken, or the frame count no longer fits
    // the arrays of the later stages.
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (int k = 0; k < 3; ++k) logits[t * durationBins + k] = 20.0;
    }
    using Names = sonwright::ModelNames::StyleTTS2;
    const auto constant = testsupport::makeConstantModel;
    // Stages are keyed by bundle file name, which is how the loader below finds them.
    // Frame-dependent outputs follow from 768 frames: 1,536 values each for F0_pred and N_pred,
    // and 230,400 samples for har_source and waveform.
    const std::map<std::string, sonwright::StyleTTS2ModelStore::Model> models = {
        {std::string(Names::textEncoderFile), constant({{"t_en", filled({1, textChannels, tokens}, 1)}})},
        {std::string(Names::bertT256File),
         constant({{"bert_dur", filled({1, tokens, bertWidth}, 2)}, {"d_en", filled({1, predictorChannels, tokens}, 3)}})},
        {std::string(Names::refEncoderFile), constant({{"ref_s", filled({1, 256}, 4)}})},
        {std::string(Names::fusedDiffusionSamplerT256File), constant({{"s_pred", filled({1, 256}, 5)}})},
        {std::string(Names::durationPredictorFile),
         constant({{"d", filled({1, tokens, predictorChannels}, 6)},
                  {"duration", testsupport::arrayOf({1, tokens, durationBins}, logits)}})},
        {std::string(Names::fusedF0nHarSourceFile),
         constant({{"F0_pred", filled({1, 2 * frames}, 7)}, {"N_pred", filled({1, 2 * frames}, 8)},
                  {"har_source", filled({1, 1, frames * samplesPerFrame}, 9)}})},
        {std::string(Names::decoderPreFile), constant({{"x_pre", filled({1, 512, 2 * frames}, 10)}})},
        {std::string(Names::decoderUpsampleFile), constant({{"waveform", filled({1, frames * samplesPerFrame}, 11)}})},
    };
    testsupport::TemporaryDirectory root;
    // Only empty directories are made, one per listed model name; the predictions come from the
    // loader below, not from files.
    for (const auto& name : Names::allModels()) fs::create_directories(root.path() / "styletts2" / name);
    auto store = std::make_shared<sonwright::StyleTTS2ModelStore>(
        root.path(), coreml::MLComputeUnits::cpuOnly,
        [&models](const fs::path& bundle, const coreml::MLModelConfiguration&) {
            // Bundles without an entry in the map get a one-value placeholder model, so loading
            // still succeeds for names this benchmark does not prepare. The map is captured by
            // reference and must outlive the store's use of the loader.
            const auto found = models.find(bundle.filename().string());
            return found != models.end() ? found->second : testsupport::makeConstantModel({{"unused", filled({1}, 0)}});
        });
    // Loading happens before the timed loop, so its cost stays out of the figures.
    store->loadIfNeeded();
    const sonwright::StyleTTS2Synthesizer synthesizer(store);
    std::vector<std::int32_t> ids(tokens);
    // Ids run from 1 to 170 and then start again, so 0 never occurs; the last one, at i = 255, is
    // 86.
    for (std::int64_t i = 0; i < tokens; ++i) ids[i] = static_cast<std::int32_t>(1 + i % 170);
    const auto mel = randomValues(80 * 200, 12);

    const coreml::MLDictionaryFeatureProvider none;
    const auto measured = [&](int) { benchmark::DoNotOptimize(synthesizer.synthesize(ids, mel, 200, 0.3F, 0.7F, 1).data()); };
    const auto bare = [&](int) {
        // Calls each of the eight prepared models once with an empty input, which works because
        // their outputs are constant.
        for (const auto& [name, model] : models) benchmark::DoNotOptimize(model->prediction(none).get());
    };
    for (auto _ : state) {
        const benchsupport::PairedTimes times(10, 3, measured, bare);
        times.report(state);
        // 768 × 300 / 24,000 is 9.6 s. The cast comes before the division, as integer division
        // would cut this to 9.
        const double audioSeconds = static_cast<double>(frames * samplesPerFrame) / sampleRate;
        // The numerator is the whole synthesis call, stage predictions included, so the 5% aim
        // corresponds to 0.48 s.
        state.counters["shareOfAudio"] = times.measured / audioSeconds;
    }
}
BENCHMARK(BM_StyleTTS2ChunkHostGlue)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// This defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
