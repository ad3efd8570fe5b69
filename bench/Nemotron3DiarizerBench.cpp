// Host cost of the Nemotron 3 diarizer around its graph, against baselines measured in the
// same run.
//
//  BM_SplitProjection/T   Nemotron3Models::projectChunk, the split graph's host projection of
//                         T encoder frames (T × 1024 times 1024 × 512), against a bare
//                         cblas_sgemm of the same shape. Counter `throughputVsSgemm` (aim at
//                         least 0.9). T = 13 is the fast geometry, 132 the c128 split graph.
//  BM_FastChunk           a minute of audio streamed in 0.72 s pieces through a Nemotron3Diarizer
//                         (fast preset) whose graph answers at once with prepared outputs: per
//                         piece the incremental mel frames, the input copies, the output
//                         backings and readback, and the memory update (a speaker-cache
//                         compression at every FIFO pop once the cache is full). Baseline: the
//                         same graph's answer on prepared inputs. Counters
//                         `hostFractionOfChunk` (time per piece minus the baseline, over 0.72 s;
//                         aim under 0.01) and `vs_model`.
//
// Pin the process to one core (taskset -c N).

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ops/Blas.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Diarizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TinyNemotron3Models.hpp"

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::Nemotron3Config;

constexpr double chunkSeconds = 0.72;
constexpr std::size_t pieceSamples = 11'520;

std::vector<float> values(std::size_t count, std::uint32_t seed) {
    std::vector<float> out(count);
    for (auto& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = float(seed >> 8) / float(1u << 24) - 0.5f;
    }
    return out;
}

void BM_SplitProjection(benchmark::State& state) {
    const auto frames = state.range(0);
    coreml::holdBlasToOneThread();
    const auto chunk = values(std::size_t(frames * 1024), 1);
    const auto projection = values(1024 * 512, 2);
    std::vector<float> out(std::size_t(frames * 512));
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            10, 20,
            [&](int) {
                sonwright::Nemotron3Models::projectChunk(chunk, projection, frames, 512, out);
                benchmark::DoNotOptimize(out.data());
            },
            [&](int) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(frames), 512, 1024, 1.0f, chunk.data(),
                            1024, projection.data(), 512, 0.0f, out.data(), 512);
                benchmark::DoNotOptimize(out.data());
            });
        times.report(state);
        state.counters["throughputVsSgemm"] = times.baseline / times.measured;
    }
}
BENCHMARK(BM_SplitProjection)->Arg(13)->Arg(132)->Iterations(1)->Unit(benchmark::kMillisecond);

// A fast-geometry graph that answers at once: every packed row has one speaker active, so the
// memory update keeps choosing frames.
std::shared_ptr<coreml::MLModel> instantModel(const Nemotron3Config& config) {
    const auto p = config.packedFrames();
    std::vector<float> preds(std::size_t(p * 8), 0.05f);
    for (std::int64_t r = 0; r < p; ++r) preds[std::size_t(r * 8 + (r / 5) % 8)] = 0.9f;
    std::vector<float> hires;
    for (std::int64_t r = 0; r < p; ++r) {
        for (int u = 0; u < 8; ++u) hires.insert(hires.end(), preds.begin() + r * 8, preds.begin() + r * 8 + 8);
    }
    const auto array = [](MLMultiArray::Shape shape, const std::vector<float>& v) {
        auto a = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
        std::copy(v.begin(), v.end(), a->dataAs<float>());
        return MLFeatureValue::fromMultiArray(a);
    };
    coreml::MLDictionaryFeatureProvider::Dictionary outputs{
        {"speaker_preds", array({1, p, 8}, preds)},
        {"speaker_preds_10ms", array({1, p * 8, 8}, hires)},
        {"chunk_pre_encode_embs", array({1, config.chunkEncFrames(), 512}, values(std::size_t(config.chunkEncFrames() * 512), 3))},
    };
    using testsupport::arrayFeature;
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("chunk", {1, config.chunkMelFrames(), 128}),
                          arrayFeature("chunk_lengths", {1}, MLMultiArrayDataType::int32),
                          arrayFeature("spkcache", {1, config.spkcacheLen, 512}),
                          arrayFeature("spkcache_lengths", {1}, MLMultiArrayDataType::int32),
                          arrayFeature("fifo", {1, config.fifoLen, 512}),
                          arrayFeature("fifo_lengths", {1}, MLMultiArrayDataType::int32)};
    description.outputs = {arrayFeature("speaker_preds", {1, p, 8}), arrayFeature("speaker_preds_10ms", {1, p * 8, 8}),
                           arrayFeature("chunk_pre_encode_embs", {1, config.chunkEncFrames(), 512})};
    return testsupport::makeFunctionModel(std::move(description),
                                          [outputs](const coreml::MLFeatureProvider&, coreml::MLState*) { return outputs; });
}

void BM_FastChunk(benchmark::State& state) {
    const auto& config = Nemotron3Config::fast();
    const auto model = instantModel(config);
    sonwright::Nemotron3Diarizer diarizer(
        config, sonwright::Nemotron3Models(config, model, testsupport::TinyNemotron3Models::silenceEmbedding(),
                                           std::nullopt, 0));
    const auto audio = values(16'000 * 60, 4);
    const auto pieces = audio.size() / pieceSamples;

    const auto input = [](MLMultiArray::Shape shape, MLMultiArrayDataType type) {
        return MLFeatureValue::fromMultiArray(MLMultiArray::make(std::move(shape), type));
    };
    const coreml::MLDictionaryFeatureProvider inputs{
        {"chunk", input({1, config.chunkMelFrames(), 128}, MLMultiArrayDataType::float32)},
        {"chunk_lengths", input({1}, MLMultiArrayDataType::int32)},
        {"spkcache", input({1, config.spkcacheLen, 512}, MLMultiArrayDataType::float32)},
        {"spkcache_lengths", input({1}, MLMultiArrayDataType::int32)},
        {"fifo", input({1, config.fifoLen, 512}, MLMultiArrayDataType::float32)},
        {"fifo_lengths", input({1}, MLMultiArrayDataType::int32)},
    };

    std::size_t piece = 0;
    std::int64_t chunks = 0;
    const auto stream = [&](int) {
        if (piece == pieces) {
            diarizer.reset();
            piece = 0;
        }
        diarizer.appendAudio(std::span<const float>(audio).subspan(piece * pieceSamples, pieceSamples));
        chunks += std::int64_t(diarizer.processBufferedAudio().size());
        ++piece;
    };
    for (std::size_t i = 0; i < pieces; ++i) stream(0);  // warm: the cache is full from here on
    for (auto _ : state) {
        chunks = 0;
        const benchsupport::PairedTimes times(5, static_cast<int>(pieces), stream,
                                              [&](int) { benchmark::DoNotOptimize(model->prediction(inputs)); });
        times.report(state);
        state.counters["hostFractionOfChunk"] = (times.measured - times.baseline) / chunkSeconds;
        state.counters["vs_model"] = times.measured / times.baseline;
        state.counters["chunksPerPiece"] = double(chunks) / double(5 * pieces);
    }
}
BENCHMARK(BM_FastChunk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
