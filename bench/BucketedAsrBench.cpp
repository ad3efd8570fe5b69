// The Paraformer and SenseVoice recognisers' work outside the model calls, per encoder bucket,
// as a fraction of the audio the bucket holds (one feature frame per 60 ms), and against a
// plain copy of the same arrays measured in the same run:
//   Paraformer: bucket padding, reading 16-bit encoder rows, integrate-and-fire and the timed
//               road with its energy analysis over the bucket's samples.
//   SenseVoice: bucket padding, the arg-max over a 25,055-entry vocabulary at every output
//               frame, the CTC collapse and the detokenization.
// Counters: audioFraction (aim < 0.01) and timeVsBaseline / fastestVsBaseline.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "PairedTimes.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/paraformer/ParaformerCif.hpp"
#include "sonwright/asr/paraformer/ParaformerManager.hpp"
#include "sonwright/asr/shared/BucketedInput.hpp"
#include "sonwright/asr/shared/CtcGreedyDecoder.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using namespace sonwright;

constexpr double secondsPerFrame = 0.06;
constexpr std::int64_t senseVoiceVocabulary = 25055;

std::shared_ptr<MLMultiArray> noise(MLMultiArray::Shape shape, MLMultiArrayDataType type, unsigned seed) {
    auto array = MLMultiArray::make(std::move(shape), type);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(random));
    return array;
}

// A copy of every byte the measured body reads.
void copyAll(const std::vector<const MLMultiArray*>& arrays, std::vector<std::byte>& scratch) {
    std::size_t offset = 0;
    for (const auto* array : arrays) {
        std::memcpy(scratch.data() + offset, array->dataPointer(), array->storageByteCount());
        offset += array->storageByteCount();
    }
    benchmark::DoNotOptimize(scratch.data());
}

void report(benchmark::State& state, const benchsupport::PairedTimes& times, std::int64_t frames) {
    times.report(state);
    state.counters["audioFraction"] = times.measured / (static_cast<double>(frames) * secondsPerFrame);
}

void BM_ParaformerHostWork(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    const auto features = noise({1, frames, 560}, MLMultiArrayDataType::float32, 1);
    const auto encOut = noise({1, frames, 512}, MLMultiArrayDataType::float16, 2);
    std::vector<float> alphas(static_cast<std::size_t>(frames));
    for (std::size_t t = 0; t < alphas.size(); ++t) alphas[t] = t % 4 == 3 ? 0.7F : 0.1F;  // a token every 4 frames
    std::vector<float> audio(static_cast<std::size_t>(frames * 960));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-0.3F, 0.3F);
    for (auto& s : audio) s = sample(random);
    std::vector<std::byte> scratch(features->storageByteCount() + encOut->storageByteCount());

    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(5, 4, [&](int) {
            const auto speech = BucketedInput::paddedFeatures(*features, frames, frames, 560, "Paraformer");
            const auto rows = ParaformerManager::rows(*encOut, frames, 512);
            const auto fired = ParaformerCif::integrateAndFireWithFireFrames(rows, alphas);
            const std::vector<std::string> pieces(fired.embeds.size(), "\u2581zi");
            benchmark::DoNotOptimize(ParaformerManager::timedSegments(pieces, alphas, audio));
            benchmark::DoNotOptimize(speech->dataPointer());
        }, [&](int) { copyAll({features.get(), encOut.get()}, scratch); });
    }
    report(state, *times, frames);
}
BENCHMARK(BM_ParaformerHostWork)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SenseVoiceHostWork(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    const auto features = noise({1, frames, 560}, MLMultiArrayDataType::float32, 4);
    const auto logits = noise({1, frames + 4, senseVoiceVocabulary}, MLMultiArrayDataType::float16, 5);
    CtcGreedyDecoder::Vocabulary vocabulary;
    for (int id = 0; id < senseVoiceVocabulary; ++id) vocabulary[id] = "\u2581p" + std::to_string(id);
    std::vector<std::byte> scratch(features->storageByteCount() + logits->storageByteCount());

    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(5, 2, [&](int) {
            const auto speech = BucketedInput::paddedFeatures(*features, frames, frames, 560, "SenseVoice");
            const auto ids = LogitsArgmax::argmaxPerFrame(*logits, frames + 4);
            benchmark::DoNotOptimize(CtcGreedyDecoder::decodeCtcTokenIds(CtcGreedyDecoder::collapse(ids, 0), vocabulary));
            benchmark::DoNotOptimize(speech->dataPointer());
        }, [&](int) { copyAll({features.get(), logits.get()}, scratch); });
    }
    report(state, *times, frames);
}
BENCHMARK(BM_SenseVoiceHostWork)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(1800)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
