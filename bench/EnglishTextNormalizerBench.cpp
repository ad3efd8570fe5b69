// The English text normalizer's seven passes against the least any regular-expression pass
// costs.
//
//  BM_NormalizeVsOneFindAll  EnglishTextNormalizer::normalize over 10 kB of mixed English with
//                            numbers (times, decades, decimals, ordinals, years, cardinals,
//                            codes), alternated with one find-all pass of one compiled pattern
//                            (`[0-9]+`) over the same text, converted to ICU's form as the
//                            passes do. Counters: `charactersPerSecond` of normalize and
//                            `timeVsBaseline` (aim: within 10).

#include <benchmark/benchmark.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

#include "PairedTimes.hpp"
#include "sonwright/tts/shared/EnglishTextNormalizer.hpp"

namespace {

std::string mixedEnglish() {
    const std::string sentences[] = {
        "I woke at 7:05 a.m. on May 3rd, 1999, and left by 10:00PM. ",
        "Back in the 1990s and the '80s, prices rose 3.14 times in 21.5 months. ",
        "Agent 007 paid $5 for 2 tickets to gate A4 on the 112th floor. ",
        "The 2x zoom cost 1,000 dollars in 2005, in 1900 and in 2100 too. ",
        "Version 3.14.15 shipped to 12345 users who read 42 pages each. ",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < 10000; ++i) text += sentences[i % 5];
    return text;
}

void BM_NormalizeVsOneFindAll(benchmark::State& state) {
    const std::string text = mixedEnglish();
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("[0-9]+"), 0, where, status));
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            10, 5, [&](int) { benchmark::DoNotOptimize(sonwright::EnglishTextNormalizer::normalize(text)); },
            [&](int) {
                const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
                UErrorCode findStatus = U_ZERO_ERROR;
                std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicode, findStatus));
                int found = 0;
                while (matcher->find(findStatus)) ++found;
                benchmark::DoNotOptimize(found);
            });
        times.report(state);
        state.counters["charactersPerSecond"] = static_cast<double>(text.size()) / times.measured;
    }
}
BENCHMARK(BM_NormalizeVsOneFindAll)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
