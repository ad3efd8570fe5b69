// Cost of the Mandarin front end of Kokoro that needs no model.
//
//  BM_NumberNormalizeSentences   MandarinNumberNormalizer::normalize over 10 kB of Mandarin
//                      text with numbers (dates, times, money, percentages, decimals,
//                      integers), one call per sentence as the front end gets its texts,
//                      against normalizeCompilingEachCall of the same sentences (the fourteen
//                      patterns compiled on every call). `timeVsBaseline` is the cached time
//                      over the compiling time (aim ≤ 0.2, a speed-up of 5 or more).
//  BM_NumberNormalizeWhole       The same 10 kB in a single call each, where one compilation is
//                      spread over the whole text.
//  BM_NumberNormalizeDigitRunGrowth   MandarinNumberNormalizer::normalize of a run of 16,000
//                      digits against a run of 1,600, each run in the shapes the percentage,
//                      fraction and decimal rules look for. `timeVsBaseline` is the long run's
//                      time over the short one's: 10 is linear (aim ≤ 12; a search that
//                      backtracks over the run from each of its digits gives 100).
//  BM_HmmSegmentGrowth           MandarinJiebaHmm::segment of 2,000 characters against 200
//                      characters of the same kind (tables of the test fixtures).
//                      `timeVsBaseline` is the long text's time over the short one's: 10 is
//                      linear (aim ≤ 12).
//  BM_PhonemizeAgainstSegmentation   MandarinG2P::phonemize (dictionaries and segmentation
//                      tables of the test fixtures, no polyphone model) of 10 kB of Mandarin
//                      text with numbers and punctuation in one call, against
//                      MandarinJiebaHmm::segment of the same text alone. `timeVsBaseline` aim
//                      ≤ 5; `charactersPerSecond` of the pipeline.
// Every side runs in alternating blocks (PairedTimes), so load changes hit both alike.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "PairedTimes.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2P.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.hpp"
#include "support/TinyMandarinAssets.hpp"

namespace {

using sonwright::MandarinJiebaHmm;
using sonwright::MandarinNumberNormalizer;

// Sentences with numbers of every kind, repeated until they hold `bytes` bytes.
std::vector<std::string> sentencesWithNumbers(std::size_t bytes) {
    const std::vector<std::string> kinds = {
        "会议定于2024年3月5日上午8:30开始，预计12:00结束。",
        "这本书的价格是¥12.50，另一本是$3，还有一本€0.5。",
        "今年的增长率达到了50%，比去年高出3.05个百分点。",
        "大约有3/4的学生参加了考试，其中123456789人通过。",
        "他在2024-03-05 提交了报告，编号为20005号。",
        "没有数字的句子也会出现在文本里，比如这一句。",
    };
    std::vector<std::string> sentences;
    std::size_t total = 0;
    for (std::size_t i = 0; total < bytes; ++i) {
        sentences.push_back(kinds[i % kinds.size()]);
        total += sentences.back().size();
    }
    return sentences;
}

void BM_NumberNormalizeSentences(benchmark::State& state) {
    const auto sentences = sentencesWithNumbers(10'000);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 2,
            [&](int) {
                for (const auto& sentence : sentences) benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(sentence));
            },
            [&](int) {
                for (const auto& sentence : sentences) {
                    benchmark::DoNotOptimize(MandarinNumberNormalizer::normalizeCompilingEachCall(sentence));
                }
            });
        times.report(state);
        state.counters["speedUp"] = times.baseline / times.measured;
    }
}
BENCHMARK(BM_NumberNormalizeSentences)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumberNormalizeWhole(benchmark::State& state) {
    std::string text;
    for (const auto& sentence : sentencesWithNumbers(10'000)) text += sentence;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 4, [&](int) { benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(text)); },
            [&](int) { benchmark::DoNotOptimize(MandarinNumberNormalizer::normalizeCompilingEachCall(text)); });
        times.report(state);
        state.counters["speedUp"] = times.baseline / times.measured;
    }
}
BENCHMARK(BM_NumberNormalizeWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs of `digits` digits: alone, before "%", before "/7", before ".5" and before "年" (the
// rules' shapes that need something after the run).
std::string digitRuns(std::size_t digits) {
    std::string run;
    for (std::size_t i = 0; i < digits; ++i) run += static_cast<char>('0' + (i * 7 + 3) % 10);
    return run + "，" + run + "%，" + run + "/7，" + run + ".5，" + run + "年";
}

void BM_NumberNormalizeDigitRunGrowth(benchmark::State& state) {
    const std::string shortRuns = digitRuns(1'600);
    const std::string longRuns = digitRuns(16'000);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 4, [&](int) { benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(longRuns)); },
            [&](int) { benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(shortRuns)); });
        times.report(state);
        state.counters["nsPerDigit"] = times.measured / (5 * 16'000) * 1e9;
    }
}
BENCHMARK(BM_NumberNormalizeDigitRunGrowth)->Unit(benchmark::kMillisecond)->Iterations(3);

// `count` characters of known words, single characters and characters the tables lack.
std::string hanziRun(std::size_t count) {
    const std::vector<std::string> characters = {"今", "天", "天", "气", "我", "朋", "友", "很", "好", "学", "习", "了",
                                                 "龘", "的", "他", "说"};
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += characters[(i * 7 + i / 3) % characters.size()];
    return text;
}

void BM_HmmSegmentGrowth(benchmark::State& state) {
    const MandarinJiebaHmm hmm(testsupport::TinyMandarinAssets::hmmTables());
    const std::string shortText = hanziRun(200);
    const std::string longText = hanziRun(2000);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            10, 20, [&](int) { benchmark::DoNotOptimize(hmm.segment(longText)); },
            [&](int) { benchmark::DoNotOptimize(hmm.segment(shortText)); });
        times.report(state);
        state.counters["nsPerChar"] = times.measured / 2000 * 1e9;
    }
}
BENCHMARK(BM_HmmSegmentGrowth)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhonemizeAgainstSegmentation(benchmark::State& state) {
    using testsupport::TinyMandarinAssets;
    const sonwright::MandarinPinyinDict dict(
        sonwright::MandarinPinyinDict::parsePhrases(testsupport::asBytes(TinyMandarinAssets::phrasesImage())),
        sonwright::MandarinPinyinDict::parseSingles(testsupport::asBytes(TinyMandarinAssets::singlesImage())));
    const MandarinJiebaHmm hmm(TinyMandarinAssets::hmmTables());
    const sonwright::MandarinG2P g2p(dict, hmm);
    std::string text;
    for (const auto& sentence : sentencesWithNumbers(10'000)) text += sentence;
    const auto characters = static_cast<double>(sonwright::StringUtils::characterViews(text).size());
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 2, [&](int) { benchmark::DoNotOptimize(g2p.phonemize(text)); },
            [&](int) { benchmark::DoNotOptimize(hmm.segment(text)); });
        times.report(state);
        state.counters["charactersPerSecond"] = characters / times.measured;
    }
}
BENCHMARK(BM_PhonemizeAgainstSegmentation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
