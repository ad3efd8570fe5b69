// The multilingual Nemotron recogniser's biased token choice.
//
//  BM_SelectToken  selectToken over 13,088 logits with a bias of 1,000 terms (whose fresh-start
//                  candidates are offered every step) against the bare arg-max of the same
//                  logits in the same run: `timeVsBaseline` (aim: at most 1.3).

#include <benchmark/benchmark.h>

#include <random>

#include "PairedTimes.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"

namespace {

using sonwright::StreamingNemotronMultilingualAsrManager;

void BM_SelectToken(benchmark::State& state) {
    constexpr std::int64_t vocabulary = 13'087;
    StreamingNemotronMultilingualAsrManager manager;
    auto& fields = sonwright::NemotronMultilingualManagerAccess::fields(manager);
    // Word-start pieces "▁t0" … and continuation pieces "x0" …; term i is "t<i>x<i>".
    std::map<std::int64_t, std::string> pieces;
    for (std::int64_t id = 0; id < vocabulary; ++id) {
        pieces.emplace(id, id % 2 == 0 ? "\u2581t" + std::to_string(id / 2) : "x" + std::to_string(id / 2));
    }
    std::vector<sonwright::CustomVocabularyTerm> terms;
    for (int i = 0; i < 1'000; ++i) terms.emplace_back("t" + std::to_string(i) + "x" + std::to_string(i));
    fields.vocabularyBias = sonwright::NemotronVocabularyBias::make(terms, pieces, 4.5f);
    fields.config.blankIdx = vocabulary;

    auto logits = coreml::MLMultiArray::make({1, 1, 1, vocabulary + 1}, coreml::MLMultiArrayDataType::float32);
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    float* values = logits->dataAs<float>();
    for (std::int64_t i = 0; i <= vocabulary; ++i) values[i] = noise(generator);
    values[vocabulary] = 30.0f;  // the blank, as on most steps

    std::int64_t sink = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 200, [&](int) { sink += manager.selectToken(*logits); },
            [&](int) { sink += sonwright::LogitsArgmax::argmax(values, vocabulary + 1); });
        times.report(state);
        state.counters["baselineUs"] = 1e6 * times.baseline;
    }
    benchmark::DoNotOptimize(sink);
    state.counters["candidates"] = static_cast<double>(fields.vocabularyBias->candidates().size());
}

}  // namespace

BENCHMARK(BM_SelectToken)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
