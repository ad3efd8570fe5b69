// The embedded finite-state grammars of the languages written for this library (de, fr, es) on
// sentences of that language with numbers, money, dates and times. (The engine itself is
// measured on a synthetic grammar in FiniteStateBench.cpp.)
//
//  BM_FirstCall/<code>  inflating and reading the language's grammars and normalizing one
//                       100-byte sentence, as the first call in a language does: `firstCallMs`,
//                       and `timeVsBaseline` against a bare zlib inflate of the same members.
//  BM_Sentence/<code>   a 100-byte sentence once the grammars are loaded: `medianMs` of 200
//                       calls, and `timeVsRuleBased` against the rule-based English engine
//                       (nemo_tn_normalize_sentence) on an English sentence of the same length.
//  BM_Scaling/<code>    the sentence repeated to 8 kB and to 64 kB: `usPerByte` (64 kB) and
//                       `sixtyFourVsEightKb` = time(64 kB) / time(8 kB), 8 when linear; and
//                       `classifyStatesPerByte` and `verbalizeStatesPerToken`, the composed
//                       states the engine builds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PairedTimes.hpp"
#include "textnorm/BareInflate.hpp"
#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/GrammarStore.hpp"
#include "textnorm/nemo.h"

namespace engine = textnorm::fst::engine;
namespace driver = textnorm::fst::driver;

namespace {

struct LanguageText {
    const char* code;
    const char* sentence;  // about 100 bytes
};

constexpr LanguageText languageTexts[] = {
    {"de", "Am 3. Mai 2024 um 14:30 Uhr kostete es 12,50 € und wog 2,5 kg; ruf 030 1234567 an, z. B. morgen."},
};

// An English sentence of about 100 bytes for the rule-based engine.
constexpr const char* englishSentence =
    "On March 3, 2024 at 2:30 pm it cost $12.50 and weighed 2.5 kg; call 555-1234, e.g. tomorrow.";

std::string_view memberBytes(const std::string& fileName) {
    for (const auto& member : textnorm::fst::embeddedMembers()) {
        if (member.fileName == fileName) return member.bytes;
    }
    return {};
}

struct LoadedLanguage {
    textnorm::fst::GrammarRef classify;
    textnorm::fst::GrammarRef verbalize;
};

LoadedLanguage loadLanguage(const std::string& code) {
    return {textnorm::fst::load_gz(memberBytes(code + "_classify.fst")),
            textnorm::fst::load_gz(memberBytes(code + "_verbalize.fst"))};
}

std::string normalizeIn(const LoadedLanguage& language, std::string_view text) {
    return driver::normalize(*language.classify, *language.verbalize, nullptr, text, " ");
}

std::string repeatedTo(std::string_view sentence, std::size_t bytes) {
    std::string text;
    while (text.size() + sentence.size() + 1 <= bytes) {
        if (!text.empty()) text += ' ';
        text += sentence;
    }
    return text;
}

void BM_FirstCall(benchmark::State& state, const LanguageText& text) {
    const std::string code = text.code;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 1, [&](int) { benchmark::DoNotOptimize(normalizeIn(loadLanguage(code), text.sentence)); },
            [&](int) {
                benchmark::DoNotOptimize(benchsupport::bareInflate(memberBytes(code + "_classify.fst")));
                benchmark::DoNotOptimize(benchsupport::bareInflate(memberBytes(code + "_verbalize.fst")));
            });
        times.report(state);
        state.counters["firstCallMs"] = times.measured * 1e3;
    }
}

void BM_Sentence(benchmark::State& state, const LanguageText& text) {
    const LoadedLanguage language = loadLanguage(text.code);
    normalizeIn(language, text.sentence);
    for (auto _ : state) {
        std::vector<double> seconds;
        for (int i = 0; i < 200; ++i) {
            seconds.push_back(benchsupport::secondsPer(1, [&](int) { benchmark::DoNotOptimize(normalizeIn(language, text.sentence)); }));
        }
        std::nth_element(seconds.begin(), seconds.begin() + 100, seconds.end());
        const double ruleBased = benchsupport::secondsPer(200, [&](int) {
            char* spoken = nemo_tn_normalize_sentence(englishSentence);
            nemo_free_string(spoken);
        });
        state.counters["medianMs"] = seconds[100] * 1e3;
        state.counters["timeVsRuleBased"] = seconds[100] / ruleBased;
    }
}

void BM_Scaling(benchmark::State& state, const LanguageText& text) {
    const LoadedLanguage language = loadLanguage(text.code);
    const std::string eight = repeatedTo(text.sentence, 8 * 1024);
    const std::string sixtyFour = repeatedTo(text.sentence, 64 * 1024);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            2, 1, [&](int) { benchmark::DoNotOptimize(normalizeIn(language, sixtyFour)); },
            [&](int) { benchmark::DoNotOptimize(normalizeIn(language, eight)); });
        state.counters["usPerByte"] = times.measured * 1e6 / static_cast<double>(sixtyFour.size());
        state.counters["sixtyFourVsEightKb"] = times.measured / times.baseline * static_cast<double>(eight.size()) /
                                               static_cast<double>(sixtyFour.size()) * 8.0;

        engine::ApplyStats stats;
        const auto classified = engine::apply(*language.classify, eight, &stats);
        state.counters["classifyStatesPerByte"] = static_cast<double>(stats.composedStates) / static_cast<double>(eight.size());
        if (!classified) continue;
        // The first rendering of every token, as the driver hands it over first.
        driver::TagParser parser(*classified);
        const driver::FieldForest forest = parser.fields();
        std::size_t states = 0;
        for (const driver::Field& token : forest.groups[0]) {
            driver::Renderings renderings(forest, token);
            if (const auto rendering = renderings.next()) {
                engine::apply(*language.verbalize, *rendering, &stats);
                states += stats.composedStates;
            }
        }
        state.counters["verbalizeStatesPerToken"] =
            static_cast<double>(states) / static_cast<double>(std::max<std::size_t>(1, forest.groups[0].size()));
    }
}

const bool registered = [] {
    for (const LanguageText& text : languageTexts) {
        const std::string code = text.code;
        benchmark::RegisterBenchmark(("BM_FirstCall/" + code).c_str(), BM_FirstCall, text)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Sentence/" + code).c_str(), BM_Sentence, text)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Scaling/" + code).c_str(), BM_Scaling, text)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
