// Speed of the finite-state normalization on each language's embedded grammars, on a sentence
// of about 100 bytes with numbers, money, a date and a time (argument: the language):
//
//  BM_LanguageSentence     the language's normalize on the sentence, after its first call,
//                          against the rule-based English engine (nemo_tn_normalize_sentence)
//                          on an English sentence of about the same length: `medianUs`,
//                          `baselineMedianUs` and `timeVsBaseline` (of the medians).
//  BM_LanguageFirstCall    what a first call does: load_gz of the language's members and one
//                          normalization with them, against a bare inflate of the same
//                          members: `firstCallMs` and `timeVsBaseline`.
//  BM_LanguageScaling      the sentence repeated to 64 kB against the same to 8 kB:
//                          `ratio64kTo8k`, 8 when the cost is linear, and `usPerByte`.
//  BM_LanguageComposedStates  composed states the engine builds per input byte of each grammar:
//                          classify over the sentence, verbalize over the renderings of its
//                          tokens, post-process over the spoken sentence.
//  BM_LanguageLongText     one megabyte of digits, and the sentence repeated to one megabyte,
//                          each against the same at 128 kB (every language, English too):
//                          `digitsRatio` and `textRatio`, 8 when the cost is linear, and the
//                          seconds of the megabyte calls.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "BareInflate.hpp"
#include "LanguageSentences.hpp"
#include "PairedTimes.hpp"
#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/GrammarStore.hpp"
#include "textnorm/fst/Languages.hpp"
#include "textnorm/nemo.h"

namespace engine = textnorm::fst::engine;
namespace driver = textnorm::fst::driver;

namespace {

struct Language {
    const char* code;
    std::string (*normalize)(std::string_view);
    const char* separator;
    std::string sentence;
};

Language language(const char* code, std::string (*normalize)(std::string_view), const char* separator) {
    return {code, normalize, separator, std::string(benchsupport::sentenceOf(code))};
}

const Language german = language("de", textnorm::fst::de::normalize, " ");
const Language spanish = language("es", textnorm::fst::es::normalize, " ");
const Language french = language("fr", textnorm::fst::fr::normalize, " ");
const Language hindi = language("hi", textnorm::fst::hi::normalize, " ");
const Language japanese = language("ja", textnorm::fst::ja::normalize, "");
const Language chinese = language("zh", textnorm::fst::zh::normalize, "");

// The English sentence, also read by the rule-based engine of the baseline.
const Language english = language("en", textnorm::fst::en::normalize, " ");
const std::string englishSentence = english.sentence;

std::string repeatedTo(const std::string& sentence, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += sentence + " ";
    return text;
}

// The language's members in embedding order: classify, verbalize, post-process.
std::vector<std::string_view> membersOf(const Language& language) {
    std::vector<std::string_view> members;
    const std::string prefix = std::string(language.code) + "_";
    for (const auto& member : textnorm::fst::embeddedMembers()) {
        if (member.fileName.substr(0, prefix.size()) == prefix) members.push_back(member.bytes);
    }
    return members;
}

std::vector<textnorm::fst::GrammarRef> loaded(const std::vector<std::string_view>& members) {
    std::vector<textnorm::fst::GrammarRef> grammars;
    for (const auto member : members) grammars.push_back(textnorm::fst::load_gz(member));
    return grammars;
}

double medianSeconds(int calls, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) times.push_back(benchsupport::secondsPer(1, [&](int) { body(); }));
    std::nth_element(times.begin(), times.begin() + calls / 2, times.end());
    return times[static_cast<std::size_t>(calls / 2)];
}

void BM_LanguageSentence(benchmark::State& state, const Language* language) {
    benchmark::DoNotOptimize(language->normalize(language->sentence));  // the first call builds the grammars
    for (auto _ : state) {
        const double measured = medianSeconds(300, [&] { benchmark::DoNotOptimize(language->normalize(language->sentence)); });
        const double baseline = medianSeconds(300, [&] {
            char* spoken = nemo_tn_normalize_sentence(englishSentence.c_str());
            benchmark::DoNotOptimize(spoken);
            nemo_free_string(spoken);
        });
        state.counters["medianUs"] = measured * 1e6;
        state.counters["baselineMedianUs"] = baseline * 1e6;
        state.counters["timeVsBaseline"] = measured / baseline;
        state.counters["sentenceBytes"] = static_cast<double>(language->sentence.size());
    }
}

void BM_LanguageFirstCall(benchmark::State& state, const Language* language) {
    const auto members = membersOf(*language);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 1,
            [&](int) {
                const auto grammars = loaded(members);
                benchmark::DoNotOptimize(driver::normalize(*grammars[0], *grammars[1], grammars.size() > 2 ? grammars[2].get() : nullptr,
                                                           language->sentence, language->separator));
            },
            [&](int) {
                for (const auto member : members) benchmark::DoNotOptimize(benchsupport::bareInflate(member));
            });
        state.counters["firstCallMs"] = times.measured * 1e3;
        times.report(state);
    }
}

void BM_LanguageScaling(benchmark::State& state, const Language* language) {
    const std::string small = repeatedTo(language->sentence, 8 * 1024);
    const std::string large = repeatedTo(language->sentence, 64 * 1024);
    benchmark::DoNotOptimize(language->normalize(language->sentence));
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 1, [&](int) { benchmark::DoNotOptimize(language->normalize(large)); },
            [&](int) { benchmark::DoNotOptimize(language->normalize(small)); });
        state.counters["ratio64kTo8k"] = times.measured / times.baseline;
        state.counters["usPerByte"] = times.measured * 1e6 / static_cast<double>(large.size());
    }
}

void BM_LanguageComposedStates(benchmark::State& state, const Language* language) {
    const auto grammars = loaded(membersOf(*language));
    for (auto _ : state) {
        engine::ApplyStats classifyStats;
        const auto classified = engine::apply(*grammars[0], language->sentence, &classifyStats);
        state.counters["classifyStatesPerByte"] =
            static_cast<double>(classifyStats.composedStates) / static_cast<double>(language->sentence.size());
        std::size_t renderedBytes = 0;
        std::size_t verbalizeStates = 0;
        const driver::FieldForest forest = driver::TagParser(classified.value_or("")).fields();
        for (const auto& token : forest.groups[0]) {
            driver::Renderings renderings(forest, token);
            while (const auto rendering = renderings.next()) {
                engine::ApplyStats stats;
                const bool accepted = engine::apply(*grammars[1], *rendering, &stats).has_value();
                renderedBytes += rendering->size();
                verbalizeStates += stats.composedStates;
                if (accepted) break;
            }
        }
        state.counters["verbalizeStatesPerByte"] =
            static_cast<double>(verbalizeStates) / static_cast<double>(std::max<std::size_t>(renderedBytes, 1));
        if (grammars.size() > 2) {
            const std::string spoken = language->normalize(language->sentence);
            engine::ApplyStats stats;
            benchmark::DoNotOptimize(engine::apply(*grammars[2], spoken, &stats));
            state.counters["postStatesPerByte"] = static_cast<double>(stats.composedStates) / static_cast<double>(spoken.size());
        }
    }
}

void BM_LanguageLongText(benchmark::State& state, const Language* language) {
    constexpr std::size_t large = 1024 * 1024;
    constexpr std::size_t small = large / 8;
    const std::string largeDigits(large, '7');
    const std::string smallDigits(small, '7');
    const std::string largeText = repeatedTo(language->sentence, large);
    const std::string smallText = largeText.substr(0, largeText.rfind(' ', small));
    benchmark::DoNotOptimize(language->normalize(language->sentence));
    for (auto _ : state) {
        const benchsupport::PairedTimes digits(
            2, 1, [&](int) { benchmark::DoNotOptimize(language->normalize(largeDigits)); },
            [&](int) { benchmark::DoNotOptimize(language->normalize(smallDigits)); });
        const benchsupport::PairedTimes text(
            2, 1, [&](int) { benchmark::DoNotOptimize(language->normalize(largeText)); },
            [&](int) { benchmark::DoNotOptimize(language->normalize(smallText)); });
        state.counters["digitsRatio"] = digits.measured / digits.baseline;
        state.counters["digitsSeconds"] = digits.measured;
        state.counters["textRatio"] = text.measured / text.baseline;
        state.counters["textSeconds"] = text.measured;
    }
}

#define LANGUAGE_BENCHMARKS(name, language)                                                                        \
    BENCHMARK_CAPTURE(BM_LanguageSentence, name, &(language))->Iterations(1)->Unit(benchmark::kMillisecond);       \
    BENCHMARK_CAPTURE(BM_LanguageFirstCall, name, &(language))->Iterations(1)->Unit(benchmark::kMillisecond);      \
    BENCHMARK_CAPTURE(BM_LanguageScaling, name, &(language))->Iterations(1)->Unit(benchmark::kMillisecond);        \
    BENCHMARK_CAPTURE(BM_LanguageComposedStates, name, &(language))->Iterations(1)->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_LanguageLongText, name, &(language))->Iterations(1)->Unit(benchmark::kMillisecond)

LANGUAGE_BENCHMARKS(de, german);
LANGUAGE_BENCHMARKS(es, spanish);
LANGUAGE_BENCHMARKS(fr, french);
LANGUAGE_BENCHMARKS(hi, hindi);
LANGUAGE_BENCHMARKS(ja, japanese);
LANGUAGE_BENCHMARKS(zh, chinese);
BENCHMARK_CAPTURE(BM_LanguageLongText, en, &english)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
