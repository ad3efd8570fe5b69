// The embedded English finite-state grammars through the whole normalization road
// (textnorm::fst::en::normalize, what nemo_tn_fst runs), against the rule-based English
// engine (nemo_tn_normalize_sentence) on the same text, in the same run.
//
//  BM_Sentence        a sentence of about 100 bytes with numbers, money, a date and a time:
//                     `medianMs` (after the first call) and `medianVsRuleBased`.
//  BM_TenKilobytes    about 10 kB of such sentences: `ms` and `msRuleBased`.
//  BM_Scaling         64 kB against 8 kB, calls alternated: `ratio` of the medians and
//                     `fastestRatio` of the fastest calls (8 when linear), `ms64k`, and
//                     `extraPeakMB`, the growth of the process's peak resident memory over one
//                     64 kB call.
//  BM_FirstCall       inflating and reading the three English grammars, as the first call in
//                     English does: `ms`.
//  BM_StatesPerByte   composed states the engine builds per input byte, for the classify
//                     grammar (over the 10 kB text), the verbalize grammar (over the renderings
//                     of its tokens) and the post-process grammar (over the spoken text), and the
//                     share of the time each stage takes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/GrammarSlots.hpp"
#include "textnorm/fst/GrammarStore.hpp"
#include "textnorm/fst/Languages.hpp"
#include "textnorm/nemo.h"

namespace {

namespace fst = textnorm::fst;

const std::vector<std::string> sentences{
    "On 3/4/2021 I paid $1.50 for 23 apples and 2 kg of pears at 10:30 a.m., said Dr. Smith. ",
    "The 1990s saw prices rise 5-10% a year; in 1984 a house cost $85,000. ",
    "Call (555) 123-4567 or write to info@example.com before March 3, 2024. ",
    "Chapter IV covers World War II, and the 3rd part covers 1/2 of the rest. ",
    "The car did 60 mph over 2.5 km while 16 GB of data came through the 5G link. ",
    "Mr. Jones arrived at 9am with 1,250 copies, e.g. the 21st edition, vs. 12 last year. ",
};

std::string textOf(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += sentences[i % sentences.size()];
    return text;
}

double secondsOf(const auto& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ruleBased(const std::string& text) {
    char* out = nemo_tn_normalize_sentence(text.c_str());
    std::string result = out != nullptr ? out : "";
    nemo_free_string(out);
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Peak and current resident memory in kB, from /proc/self/status.
long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

// Median seconds of the grammars and of the rule-based engine on `text`, run in turns so that
// both see the same machine.
std::pair<double, double> againstRuleBased(const std::string& text, int runs) {
    std::vector<double> finite;
    std::vector<double> rules;
    for (int i = 0; i < runs; ++i) {
        finite.push_back(secondsOf([&] { benchmark::DoNotOptimize(fst::en::normalize(text)); }));
        rules.push_back(secondsOf([&] { benchmark::DoNotOptimize(ruleBased(text)); }));
    }
    return {median(finite), median(rules)};
}

void BM_Sentence(benchmark::State& state) {
    const std::string sentence = sentences[0];
    fst::en::normalize(sentence);  // the first call loads the grammars
    for (auto _ : state) {
        const auto [finite, rules] = againstRuleBased(sentence, 200);
        state.counters["medianMs"] = finite * 1e3;
        state.counters["medianVsRuleBased"] = finite / rules;
        state.counters["bytes"] = static_cast<double>(sentence.size());
    }
}
BENCHMARK(BM_Sentence)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TenKilobytes(benchmark::State& state) {
    const std::string text = textOf(10 * 1024);
    fst::en::normalize(sentences[0]);
    for (auto _ : state) {
        const auto [finite, rules] = againstRuleBased(text, 7);
        state.counters["ms"] = finite * 1e3;
        state.counters["msRuleBased"] = rules * 1e3;
    }
}
BENCHMARK(BM_TenKilobytes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Scaling(benchmark::State& state) {
    const std::string small = textOf(8 * 1024);
    const std::string large = textOf(64 * 1024);
    fst::en::normalize(sentences[0]);
    for (auto _ : state) {
        std::vector<double> smallTimes;
        std::vector<double> largeTimes;
        long extraPeak = 0;
        for (int i = 0; i < 9; ++i) {
            smallTimes.push_back(secondsOf([&] { benchmark::DoNotOptimize(fst::en::normalize(small)); }));
            // Writing 5 to clear_refs resets the peak to the current resident size.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = statusKilobytes("VmRSS:");
            largeTimes.push_back(secondsOf([&] { benchmark::DoNotOptimize(fst::en::normalize(large)); }));
            extraPeak = std::max(extraPeak, statusKilobytes("VmHWM:") - before);
        }
        state.counters["ratio"] = median(largeTimes) / median(smallTimes);
        state.counters["fastestRatio"] = *std::min_element(largeTimes.begin(), largeTimes.end()) /
                                         *std::min_element(smallTimes.begin(), smallTimes.end());
        state.counters["ms64k"] = median(largeTimes) * 1e3;
        state.counters["extraPeakMB"] = static_cast<double>(extraPeak) / 1024.0;
    }
}
BENCHMARK(BM_Scaling)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FirstCall(benchmark::State& state) {
    const auto members = fst::embeddedMembers();
    for (auto _ : state) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            times.push_back(secondsOf([&] {
                for (const char* name : {"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst"}) {
                    benchmark::DoNotOptimize(fst::load_gz(members[fst::grammarSlot(name)].bytes));
                }
            }));
        }
        state.counters["ms"] = median(times) * 1e3;
    }
}
BENCHMARK(BM_FirstCall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StatesPerByte(benchmark::State& state) {
    const std::string text = textOf(10 * 1024);
    const auto classify = fst::en::CLASSIFY.get();
    const auto verbalize = fst::en::VERBALIZE.get();
    const auto post = fst::en::POST.get();
    for (auto _ : state) {
        fst::engine::ApplyStats classified;
        std::string tags;
        const double classifySeconds = secondsOf([&] { tags = *fst::engine::apply(*classify, text, &classified); });
        std::size_t renderedBytes = 0;
        std::size_t verbalizeStates = 0;
        std::string spoken;
        const double verbalizeSeconds = secondsOf([&] {
            const auto forest = fst::driver::TagParser(tags).fields();
            for (const auto& token : forest.groups[0]) {
                fst::driver::Renderings renderings(forest, token);
                for (auto rendering = renderings.next(); rendering; rendering = renderings.next()) {
                    fst::engine::ApplyStats stats;
                    const auto words = fst::engine::apply(*verbalize, *rendering, &stats);
                    renderedBytes += rendering->size();
                    verbalizeStates += stats.composedStates;
                    if (words) {
                        spoken += *words + " ";
                        break;
                    }
                }
            }
        });
        fst::engine::ApplyStats posted;
        const double postSeconds = secondsOf([&] { benchmark::DoNotOptimize(fst::engine::apply(*post, spoken, &posted)); });
        const double total = secondsOf([&] { benchmark::DoNotOptimize(fst::en::normalize(text)); });
        state.counters["classifyStatesPerByte"] = static_cast<double>(classified.composedStates) / static_cast<double>(text.size());
        state.counters["verbalizeStatesPerByte"] = static_cast<double>(verbalizeStates) / static_cast<double>(renderedBytes);
        state.counters["postStatesPerByte"] = static_cast<double>(posted.composedStates) / static_cast<double>(spoken.size());
        state.counters["classifyShare"] = classifySeconds / total;
        state.counters["verbalizeShare"] = verbalizeSeconds / total;
        state.counters["postShare"] = postSeconds / total;
    }
}
BENCHMARK(BM_StatesPerByte)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
