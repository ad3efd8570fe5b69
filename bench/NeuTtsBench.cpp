// NeuTts host work against a baseline measured in the same run.
//
//  BM_SeedState       SynthesisArrays::seedState of the decode model's 2 × 28 caches of
//                     1,048,576 values from single-precision prefill outputs (converted to
//                     halves straight into the state, 117 MB written), against memcpy of the
//                     same 117 MB of halves into the same buffers. Aim: timeVsBaseline <= 2.
//  BM_DecodeStepHostWork  the loop's own work for one token over a 65,536-entry vocabulary
//                     (reading the logits output and one top-k 50 draw), against the decode
//                     model's call on a random-weight bundle of that vocabulary (hidden 64,
//                     two layers of state). `fractionOfStep` is the host work over the call.
//  BM_EncodeLongRun   NeuTtsBpeTokenizer::encode of one 10 kB run of letters (one split piece
//                     of 10,000 symbols, merged into 5,000 pairs) vs ten 1 kB runs separated
//                     by spaces: timeVsBaseline near 1 means the merge loop grows with the
//                     symbols, 10 that it grows with their square.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsConstants.hpp"
#include "sonwright/tts/neutts/NeuTtsSynthesizer.hpp"
#include "sonwright/tts/shared/SplitMix64.hpp"
#include "sonwright/tts/shared/SynthesisArrays.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyNeuTtsRepository.hpp"

namespace {

namespace fs = std::filesystem;

// Letters and every pair of letters, merged pair by pair.
fs::path writeTokenizer() {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    std::int64_t id = 0;
    for (char a = 'a'; a <= 'z'; ++a) vocab[std::string(1, a)] = id++;
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            vocab[std::string{a, b}] = id++;
            merges.push_back(std::string{a, ' ', b});
        }
    }
    const auto path = fs::temp_directory_path() / "neutts-bench-tokenizer.json";
    std::ofstream(path) << nlohmann::json{{"model", {{"vocab", vocab}, {"merges", merges}}}}.dump();
    return path;
}

std::string letters(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('a' + (i * 7) % 26);
    return text;
}

void BM_EncodeLongRun(benchmark::State& state) {
    const auto path = writeTokenizer();
    const sonwright::NeuTtsBpeTokenizer tokenizer(path);
    fs::remove(path);
    const std::string longRun = letters(10'000);
    std::string shortRuns;
    for (int i = 0; i < 10; ++i) shortRuns += (i == 0 ? "" : " ") + letters(1'000);
    const auto encodeLong = [&](int) { benchmark::DoNotOptimize(tokenizer.encode(longRun)); };
    const auto encodeShort = [&](int) { benchmark::DoNotOptimize(tokenizer.encode(shortRuns)); };
    encodeLong(0);
    encodeShort(0);
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) times.emplace(10, 5, encodeLong, encodeShort);
    state.counters["msLongRun"] = times->measured * 1e3;
    state.counters["msShortRuns"] = times->baseline * 1e3;
    times->report(state);
}

BENCHMARK(BM_EncodeLongRun)->Unit(benchmark::kMillisecond)->Iterations(1);

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonwright::NeuTtsConstants;
using sonwright::SynthesisArrays;

void BM_SeedState(benchmark::State& state) {
    constexpr int layers = NeuTtsConstants::layerCount;
    constexpr std::int64_t layerValues = NeuTtsConstants::layerCacheValues;
    const auto kvK = MLMultiArray::make({layers * layerValues}, MLMultiArrayDataType::float32);
    const auto kvV = MLMultiArray::make({layers * layerValues}, MLMultiArrayDataType::float32);
    auto* keys = kvK->dataAs<float>();
    auto* values = kvV->dataAs<float>();
    for (std::int64_t i = 0; i < layers * layerValues; ++i) {
        keys[i] = static_cast<float>(i % 1000) * 0.01f;
        values[i] = -keys[i];
    }
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    for (int layer = 0; layer < layers; ++layer) {
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            buffers[prefix + std::to_string(layer)] =
                MLMultiArray::make({1, NeuTtsConstants::kvHeads, NeuTtsConstants::maxContext, NeuTtsConstants::headDim},
                                   MLMultiArrayDataType::float16);
        }
    }
    coreml::MLState decoderState(buffers);
    // Halves already in the state's format, for the baseline's copy.
    std::vector<std::uint16_t> halves(static_cast<std::size_t>(layerValues), 0x3C00);
    const std::size_t layerBytes = halves.size() * sizeof(std::uint16_t);
    const auto copyHalves = [&](int) {
        for (const auto& [name, buffer] : buffers) std::memcpy(buffer->dataPointer(), halves.data(), layerBytes);
    };
    const auto seed = [&](int) {
        SynthesisArrays::seedState(decoderState, *kvK, *kvV,
                                   {.layerCount = layers, .layerElements = layerValues, .singlePrecisionCaches = true});
    };
    seed(0);  // the first touch of fresh pages counts for neither side
    copyHalves(0);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(3, 2, seed, copyHalves);
        times.report(state);
        state.counters["GBps"] = 2.0 * layers * static_cast<double>(layerBytes) / times.measured / 1e9;
    }
}
BENCHMARK(BM_SeedState)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DecodeStepHostWork(benchmark::State& state) {
    constexpr std::int64_t vocabulary = 65'536;
    const testsupport::TemporaryDirectory folder;
    testsupport::TinyNeuTtsRepository::Options options;
    options.vocabularySize = vocabulary;
    options.hiddenSize = 64;
    testsupport::TinyNeuTtsRepository::write(folder.path(), options);
    const auto decode = coreml::MLModel::load(folder.path() / "LM-Decode-M2048-fp16-stateful.mlmodelc");
    const auto decoderState = decode->makeState();
    const auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    const auto position = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const coreml::MLDictionaryFeatureProvider inputs{{"input_ids", token}, {"cur_len", position}};
    const auto logits = decode->prediction(inputs, *decoderState)->multiArray("logits");
    sonwright::SplitMix64 rng(7);
    const auto modelCall = [&](int step) {
        token->dataAs<std::int32_t>()[0] = step % static_cast<int>(vocabulary);
        position->dataAs<std::int32_t>()[0] = step % 2000;
        benchmark::DoNotOptimize(decode->prediction(inputs, *decoderState));
    };
    const auto hostWork = [&](int) {
        const auto scores = SynthesisArrays::floatBuffer(*logits);
        benchmark::DoNotOptimize(sonwright::NeuTtsSynthesizer::sampleTopK(scores, NeuTtsConstants::topK,
                                                                          NeuTtsConstants::temperature, 3, rng));
    };
    for (auto _ : state) {
        const benchsupport::PairedTimes times(10, 20, hostWork, modelCall);
        times.report(state);
        state.counters["fractionOfStep"] = times.measured / times.baseline;
        state.counters["usHostWork"] = times.measured * 1e6;
        state.counters["usModelCall"] = times.baseline * 1e6;
    }
}
BENCHMARK(BM_DecodeStepHostWork)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
