// Cost of the Chatterbox work around the models.
//
//  BM_SeedState/16, /32   SynthesisArrays::seedState of the Multilingual decoder's state
//                      (2 × 30 layers × 2,097,152 half-precision values, 252 MB) from
//                      contiguous cache outputs in half (16) or single (32) precision. The
//                      baseline memcpys the same 252 MB into the same buffers. Counters: `GBps`
//                      (state bytes written per second), `timeVsBaseline`, `fastestVsBaseline`.
//  BM_FloatBufferPaddedHalf   SynthesisArrays::floatBuffer of a half-precision [2, 1, 8194]
//                      logits output with outer strides padded to 8256 (the result freshly
//                      allocated, as callers get it), against a memcpy of the 16,388 floats
//                      it returns between two buffers made once.
//  BM_TablesLoad       ChatterboxTables::load of the full-size Multilingual tables (47 MB,
//                      F32) against reading the same file whole into a std::vector<char> with
//                      std::ifstream. `throughputVsBaseline` is the loader's throughput over
//                      the read's (aim ≥ 0.5).
//  BM_HostWorkPerToken  the loop's own work for one token of the Multilingual model:
//                      guidance over 2 × 8194 logits, the alignment analyzer after 1,000 rows
//                      (a 100-token text, complete, so every step rescans the rows since), and
//                      the sampler with penalty, min-p and top-p 0.9 over 1,000 generated
//                      tokens. Baseline: copying the 16,388 logits once. Counters:
//                      `fractionOfToken` (the work over the 40 ms of audio one token lasts;
//                      aim < 0.02), `timeVsBaseline`.
//  BM_VocoderNoise     the vocoder's 4,320,000 normals drawn in parallel blocks
//                      (ChatterboxNoise::fillGaussian), against the same draws one after the
//                      other, the baseline. Counters: `fractionOfAudio` (parallel time over the
//                      20 s of audio the noise serves), `serialFractionOfAudio`,
//                      `timeVsBaseline`, `identical` (1 when both fills are bit-identical).
//  BM_NanoHostWorkPerToken  the Nano sampler over 6,563 scores with temperature 0.8, top-k
//                      1000, top-p 0.95 and penalty 1.2 over 1,000 tokens of history. Baseline:
//                      copying the scores once. Counters: `fractionOfToken` (aim < 0.02),
//                      `timeVsBaseline`.
//  BM_NanoExtendedNoise  the extended capacity's vocoder noise (8,640,000 normals) drawn as
//                      the synthesizer draws it, against the same draws made serially (the
//                      baseline). Counters: `fractionOfAudio` (over the 40 s the noise serves),
//                      `serialFractionOfAudio`, `timeVsBaseline`.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "PairedTimes.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/chatterbox/ChatterboxAlignmentAnalyzer.hpp"
#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNoise.hpp"
#include "sonwright/tts/chatterbox/ChatterboxSynthesizer.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoSynthesizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"
#include "sonwright/tts/shared/SynthesisArrays.hpp"
#include "support/SafetensorsWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using benchsupport::PairedTimes;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::ChatterboxConstants;
using sonwright::SynthesisArrays;

void BM_SeedState(benchmark::State& state) {
    constexpr int layers = ChatterboxConstants::layerCount;
    constexpr std::int64_t layerElements = ChatterboxConstants::layerStateElements;
    const auto cacheType = state.range(0) == 16 ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
    const MLMultiArray::Shape cacheShape = {layers, 2, ChatterboxConstants::kvHeads, ChatterboxConstants::maxContext,
                                            ChatterboxConstants::headDim};
    const auto kvK = MLMultiArray::make(cacheShape, cacheType);
    const auto kvV = MLMultiArray::make(cacheShape, cacheType);
    std::memset(kvK->dataPointer(), 0x3C, kvK->storageByteCount());
    std::memset(kvV->dataPointer(), 0x3C, kvV->storageByteCount());
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    for (int layer = 0; layer < layers; ++layer) {
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            buffers[prefix + std::to_string(layer)] =
                MLMultiArray::make({2, ChatterboxConstants::kvHeads, ChatterboxConstants::maxContext,
                                    ChatterboxConstants::headDim},
                                   MLMultiArrayDataType::float16);
        }
    }
    coreml::MLState decoderState(buffers);
    const std::size_t layerBytes = static_cast<std::size_t>(layerElements) * 2;
    const auto copyHalves = [&](int) {
        // The baseline: the same bytes moved with memcpy, layer by layer.
        for (int layer = 0; layer < layers; ++layer) {
            const auto* keys = static_cast<const std::byte*>(kvK->dataPointer()) + layer * layerBytes;
            const auto* values = static_cast<const std::byte*>(kvV->dataPointer()) + layer * layerBytes;
            std::memcpy(buffers["kv_k_" + std::to_string(layer)]->dataPointer(), keys, layerBytes);
            std::memcpy(buffers["kv_v_" + std::to_string(layer)]->dataPointer(), values, layerBytes);
        }
    };
    const auto seed = [&](int) { SynthesisArrays::seedState(decoderState, *kvK, *kvV, {.layerCount = layers, .layerElements = layerElements}); };
    seed(0);  // the first touch of fresh pages counts for neither side
    copyHalves(0);
    for (auto _ : state) {
        const PairedTimes times(3, 2, seed, copyHalves);
        times.report(state);
        state.counters["GBps"] = 2.0 * layers * static_cast<double>(layerBytes) / times.measured / 1e9;
    }
}
BENCHMARK(BM_SeedState)->Arg(16)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloatBufferPaddedHalf(benchmark::State& state) {
    const auto logits = MLMultiArray::make({2, 1, 8194}, MLMultiArrayDataType::float16, {8256, 8256, 1});
    for (std::int64_t i = 0; i < logits->count(); ++i) logits->setValue(i, coreml::Number((i % 97) * 0.125));
    // The baseline moves the 16,388 floats the call returns, from a buffer to a buffer.
    const std::vector<float> source = SynthesisArrays::floatBuffer(*logits);
    std::vector<float> copied(source.size());
    const auto read = [&](int) { benchmark::DoNotOptimize(SynthesisArrays::floatBuffer(*logits)); };
    const auto copy = [&](int) {
        std::memcpy(copied.data(), source.data(), source.size() * sizeof(float));
        benchmark::DoNotOptimize(copied.data());
    };
    for (auto _ : state) {
        const PairedTimes times(20, 2000, read, copy);
        times.report(state);
        state.counters["usPerCall"] = times.measured * 1e6;
    }
}
BENCHMARK(BM_FloatBufferPaddedHalf)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TablesLoad(benchmark::State& state) {
    const testsupport::TemporaryDirectory dir;
    const auto path =
        dir.writeFile("tables/tables.safetensors", testsupport::SafetensorsWriter().chatterboxFullTables().data());
    const auto bytes = static_cast<double>(std::filesystem::file_size(path));
    const auto load = [&](int) { benchmark::DoNotOptimize(sonwright::ChatterboxTables::load(path)); };
    const auto readFile = [&](int) {
        std::ifstream stream(path, std::ios::binary);
        std::vector<char> contents(static_cast<std::size_t>(bytes));
        stream.read(contents.data(), static_cast<std::streamsize>(contents.size()));
        benchmark::DoNotOptimize(contents.data());
    };
    for (auto _ : state) {
        const PairedTimes times(5, 2, load, readFile);
        times.report(state);
        state.counters["MBps"] = bytes / times.measured / 1e6;
        state.counters["baselineMBps"] = bytes / times.baseline / 1e6;
        state.counters["throughputVsBaseline"] = times.baseline / times.measured;
    }
}
BENCHMARK(BM_TablesLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

// Times one token's host work against one copy of its scores and reports it against the
// 40 ms of audio a token lasts.
template <typename Work>
void reportPerToken(benchmark::State& state, Work work, const std::vector<float>& scores) {
    std::vector<float> copied(scores.size());
    const auto copy = [&](int) {
        std::memcpy(copied.data(), scores.data(), scores.size() * sizeof(float));
        benchmark::DoNotOptimize(copied.data());
    };
    for (auto _ : state) {
        const PairedTimes times(10, 20, work, copy);
        times.report(state);
        state.counters["usPerToken"] = times.measured * 1e6;
        state.counters["fractionOfToken"] = times.measured / 0.040;
    }
}

void BM_HostWorkPerToken(benchmark::State& state) {
    constexpr std::size_t vocabulary = ChatterboxConstants::outputVocabSize;
    constexpr std::int64_t conditioning = ChatterboxConstants::condLength;
    constexpr std::int64_t textTokens = 100;
    sonwright::SplitMix64 source(11);
    std::vector<float> rows(2 * vocabulary);
    for (auto& value : rows) value = static_cast<float>(source.nextGaussian()) * 3.0F;
    sonwright::ChatterboxAlignmentAnalyzer analyzer(conditioning, conditioning + textTokens,
                                                    ChatterboxConstants::stopSpeechToken);
    // Walk the attention to the end of the text, then 1,000 rows of faint attention that
    // neither jump nor reach a threshold.
    std::vector<float> scratch(vocabulary);
    for (std::int64_t column = 0; !analyzer.complete(); ++column) {
        std::vector<float> row(static_cast<std::size_t>(conditioning + textTokens), 0.0F);
        row[static_cast<std::size_t>(conditioning + column)] = 1.0F;
        analyzer.step(scratch, {row}, std::nullopt);
    }
    std::vector<float> faint(static_cast<std::size_t>(conditioning + textTokens + 1000), 0.0F);
    faint[static_cast<std::size_t>(conditioning + textTokens - 1)] = 1e-4F;
    for (int i = 0; i < 1000; ++i) analyzer.step(scratch, {faint}, std::nullopt);
    std::vector<std::int64_t> generated;
    for (int i = 0; i < 1000; ++i) generated.push_back(static_cast<std::int64_t>(source.next() % 6561));
    sonwright::SplitMix64 rng(5);
    std::vector<float> guided(vocabulary);
    std::int64_t token = 0;
    const auto work = [&](int) {
        for (std::size_t i = 0; i < vocabulary; ++i) guided[i] = rows[i] + 0.5F * (rows[i] - rows[i + vocabulary]);
        analyzer.step(guided, {faint}, token);
        token = sonwright::ChatterboxSynthesizer::sample(guided, generated, 0.8F, 2.0F, 0.05F, 0.9F, rng);
        benchmark::DoNotOptimize(token);
    };
    reportPerToken(state, work, rows);
}
BENCHMARK(BM_HostWorkPerToken)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VocoderNoise(benchmark::State& state) {
    const std::size_t count = std::size_t{ChatterboxConstants::hiftHarmonics} * ChatterboxConstants::melFrameBucket *
                              ChatterboxConstants::samplesPerMelFrame;
    const double audioSeconds =
        double{ChatterboxConstants::melFrameBucket} * ChatterboxConstants::samplesPerMelFrame / ChatterboxConstants::sampleRate;
    std::vector<float> parallel(count);
    std::vector<float> serial(count);
    const auto fillParallel = [&](int call) {
        sonwright::SplitMix64 rng(static_cast<std::uint64_t>(call));
        sonwright::ChatterboxNoise::fillGaussian(parallel, rng);
    };
    const auto fillSerial = [&](int call) {
        sonwright::SplitMix64 rng(static_cast<std::uint64_t>(call));
        sonwright::ChatterboxNoise::fillGaussian(serial, rng, 1);
    };
    for (auto _ : state) {
        const PairedTimes times(3, 1, fillParallel, fillSerial);
        times.report(state);
        state.counters["fractionOfAudio"] = times.measured / audioSeconds;
        state.counters["serialFractionOfAudio"] = times.baseline / audioSeconds;
        state.counters["identical"] = std::memcmp(parallel.data(), serial.data(), count * sizeof(float)) == 0 ? 1 : 0;
    }
}
BENCHMARK(BM_VocoderNoise)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NanoHostWorkPerToken(benchmark::State& state) {
    using Nano = sonwright::ChatterboxNanoConstants;
    sonwright::SplitMix64 source(17);
    std::vector<float> scores(Nano::outputVocabSize);
    for (auto& score : scores) score = static_cast<float>(source.nextGaussian()) * 3.0F;
    std::vector<std::int64_t> history;
    for (int i = 0; i < 1000; ++i) history.push_back(static_cast<std::int64_t>(source.next() % 6561));
    sonwright::SplitMix64 rng(5);
    std::vector<float> working(scores.size());
    const auto work = [&](int) {
        working = scores;  // the loop gets a fresh score vector per token
        benchmark::DoNotOptimize(sonwright::ChatterboxNanoSynthesizer::sample(
            working, history, Nano::temperature, Nano::topK, Nano::topP, Nano::repetitionPenalty, rng));
    };
    reportPerToken(state, work, scores);
}
BENCHMARK(BM_NanoHostWorkPerToken)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NanoExtendedNoise(benchmark::State& state) {
    using Nano = sonwright::ChatterboxNanoConstants;
    const auto frames = sonwright::melFrameBucket(sonwright::ChatterboxNanoOutputCapacity::extended);
    const std::size_t count = static_cast<std::size_t>(Nano::hiftHarmonics * frames * Nano::samplesPerMelFrame);
    const double audioSeconds = static_cast<double>(frames * Nano::samplesPerMelFrame) / Nano::sampleRate;
    std::vector<float> noise(count);
    const auto fill = [&](int call, unsigned blocks) {
        sonwright::SplitMix64 rng(static_cast<std::uint64_t>(call));
        sonwright::ChatterboxNoise::fillGaussian(noise, rng, blocks);
        benchmark::DoNotOptimize(noise.data());
    };
    for (auto _ : state) {
        const PairedTimes times(3, 1, [&](int call) { fill(call, 0); }, [&](int call) { fill(call, 1); });
        times.report(state);
        state.counters["fractionOfAudio"] = times.measured / audioSeconds;
        state.counters["serialFractionOfAudio"] = times.baseline / audioSeconds;
    }
}
BENCHMARK(BM_NanoExtendedNoise)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
