// Speed of sentence normalization in both directions.
//
//  BM_SentenceVsTokenizeJoin/window/rules  normalize_sentence_inner over 100 recogniser-style
//                      utterances (about 1,670 tokens, every class the sentence chain reads),
//                      with `rules` custom rules stored (none of which matches), alternated in
//                      each iteration with the baseline: a bare pretokenize and
//                      push_detokenized of the same texts. Counters: `tokensPerSecond` of the
//                      normalization, `baselineTokensPerSecond`, and `timeVsBaseline` =
//                      normalization time / baseline time, all in CPU time of the benchmark
//                      thread; `parserCallsPerToken`, the class parsers asked per token.
//  BM_WrittenSentenceVsTokenizeJoin/window  tn_normalize_sentence_with_max_span over 100
//                      written sentences (every class of the written-to-spoken span chain:
//                      dates, times, money, measures, ranges, roman numerals, equations,
//                      telephone numbers, codes, addresses, e-mail and web addresses), alternated
//                      in each iteration with the same tokenize-and-join baseline on the same
//                      texts. Counters as above.
//  BM_ThreadScaling/threads/rules  the same utterances normalized `threads` × 8 times, first
//                      on one thread, then spread over `threads` threads, in each iteration.
//                      Counter `speedup`: one-thread wall time / many-thread wall time (the
//                      throughput ratio; `threads` is the ideal), and `efficiency` = speedup /
//                      threads. Wall time: it needs cores to spare, so run it on an idle machine.
//                      `cpuPerSentenceVsOneThread`: CPU time the threads spent in all, over the
//                      one-thread CPU time (1.0 when sharing costs nothing, higher when threads
//                      wait on each other's cache lines).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "textnorm/CustomRules.hpp"
#include "textnorm/Pretoken.hpp"
#include "textnorm/SpokenToWritten.hpp"
#include "textnorm/WrittenToSpoken.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Recogniser-style utterances, each normalized as one sentence as a caller would.
const std::vector<std::string>& utterances() {
    static const std::vector<std::string> all = [] {
        const std::vector<std::string> distinct{
            "on march third at seven thirty i paid twenty five dollars for the second ticket",
            "and the doctor said that ninety nine percent of the one hundred and twenty people arrived",
            "we landed on flight two fifty five from gate b twelve after a delay of forty minutes",
            "call me at five five five one two three four, it's the office, over question mark",
            "the meeting moved to the twenty first of june at a quarter past three in room four oh six",
            "she finished nineteenth out of two thousand three hundred runners in the city marathon period",
            "add one point five liters of water and three quarters of a cup of sugar to the mix",
            "it was minus ten degrees celsius back in the nineteen eighties, said the report",
            "the site is example dot com and my address is john dot smith at example dot com",
            "prices grew by two point five million in the first quarter of twenty twenty four",
        };
        std::vector<std::string> repeated;
        for (int i = 0; i < 10; ++i) repeated.insert(repeated.end(), distinct.begin(), distinct.end());
        return repeated;
    }();
    return all;
}

// Written sentences as a speech synthesizer gets them, each normalized as one sentence.
const std::vector<std::string>& writtenSentences() {
    static const std::vector<std::string> all = [] {
        const std::vector<std::string> distinct{
            "On Jan 5, 2024 at 10:30 am EST we paid $1,250.50 for 3/4 of the 5 km route.",
            "Dr. Smith moved to 123 N Main St, Springfield, IL 62704 in the 1990s.",
            "Call (555) 123-4567 or +1 555 123 4567 between 9am-5pm, Mon to Fri.",
            "Henry VIII ruled England; see Chapter XIV for the years 1509-47.",
            "Write to john.smith@example.com or visit https://www.example.com/docs/index.html today.",
            "The model A12-345 costs $5-$10 and weighs 2.5 kg, about 21st in its class.",
            "If -5+3=-2 then x=5 holds on 13/01/2024, said the 2nd report.",
            "Temperatures of 30\u00B0C were common in mid-1990s Texas, e.g. in 1984.",
            "The server at 192.168.0.1 answered in 3.5 ms; yes/no answers only.",
            "Order R&D2 and SKU-00451 by 3Q 2024, at 14:30:05 or so.",
        };
        std::vector<std::string> repeated;
        for (int i = 0; i < 10; ++i) repeated.insert(repeated.end(), distinct.begin(), distinct.end());
        return repeated;
    }();
    return all;
}

double tokenCount(const std::vector<std::string>& texts) {
    double tokens = 0;
    for (const auto& text : texts) tokens += static_cast<double>(textnorm::pretokenize(text).size());
    return tokens;
}

void storeRules(int count) {
    textnorm::custom_rules::clear_rules();
    for (int i = 0; i < count; ++i) {
        textnorm::custom_rules::add_rule("custom term " + std::to_string(i), "Term" + std::to_string(i));
    }
}

std::string tokenizeAndJoin(const std::string& text) {
    std::string out;
    for (const auto& token : textnorm::pretokenize(text)) textnorm::push_detokenized(out, token.space_before, token.text);
    return out;
}

double secondsSince(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// CPU seconds of the calling thread: on a machine shared with other work, wall time would
// count the time other processes held the core.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_SentenceVsTokenizeJoin(benchmark::State& state) {
    const auto window = static_cast<std::size_t>(state.range(0));
    storeRules(static_cast<int>(state.range(1)));
    double normalizeSeconds = 0;
    double baselineSeconds = 0;
    std::size_t parserCalls = 0;
    for (auto _ : state) {
        double begin = threadSeconds();
        for (const auto& text : utterances()) {
            benchmark::DoNotOptimize(textnorm::normalize_sentence_inner(text, window, false, false, &parserCalls));
        }
        normalizeSeconds += threadSeconds() - begin;
        begin = threadSeconds();
        for (const auto& text : utterances()) benchmark::DoNotOptimize(tokenizeAndJoin(text));
        baselineSeconds += threadSeconds() - begin;
    }
    const double tokens = tokenCount(utterances()) * static_cast<double>(state.iterations());
    state.counters["tokensPerSecond"] = tokens / normalizeSeconds;
    state.counters["baselineTokensPerSecond"] = tokens / baselineSeconds;
    state.counters["timeVsBaseline"] = normalizeSeconds / baselineSeconds;
    state.counters["parserCallsPerToken"] = static_cast<double>(parserCalls) / tokens;
    textnorm::custom_rules::clear_rules();
}

void BM_WrittenSentenceVsTokenizeJoin(benchmark::State& state) {
    const auto window = static_cast<std::size_t>(state.range(0));
    double normalizeSeconds = 0;
    double baselineSeconds = 0;
    std::size_t parserCalls = 0;
    for (auto _ : state) {
        double begin = threadSeconds();
        for (const auto& text : writtenSentences()) {
            benchmark::DoNotOptimize(textnorm::tn_normalize_sentence_with_max_span(text, window, &parserCalls));
        }
        normalizeSeconds += threadSeconds() - begin;
        begin = threadSeconds();
        for (const auto& text : writtenSentences()) benchmark::DoNotOptimize(tokenizeAndJoin(text));
        baselineSeconds += threadSeconds() - begin;
    }
    const double tokens = tokenCount(writtenSentences()) * static_cast<double>(state.iterations());
    state.counters["tokensPerSecond"] = tokens / normalizeSeconds;
    state.counters["baselineTokensPerSecond"] = tokens / baselineSeconds;
    state.counters["timeVsBaseline"] = normalizeSeconds / baselineSeconds;
    state.counters["parserCallsPerToken"] = static_cast<double>(parserCalls) / tokens;
}

void normalizeTimes(int count) {
    for (int i = 0; i < count; ++i) {
        for (const auto& text : utterances()) {
            benchmark::DoNotOptimize(textnorm::normalize_sentence_inner(text, 16, false, false));
        }
    }
}

void BM_ThreadScaling(benchmark::State& state) {
    const auto threads = static_cast<int>(state.range(0));
    storeRules(static_cast<int>(state.range(1)));
    constexpr int perThread = 8;
    double oneThreadSeconds = 0;
    double oneThreadCpuSeconds = 0;
    double manyThreadSeconds = 0;
    double manyThreadCpuSeconds = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        const double cpuBegin = threadSeconds();
        normalizeTimes(threads * perThread);
        oneThreadCpuSeconds += threadSeconds() - cpuBegin;
        oneThreadSeconds += secondsSince(begin);
        std::vector<double> workerCpuSeconds(static_cast<std::size_t>(threads));
        begin = Clock::now();
        {
            std::vector<std::jthread> workers;
            for (auto& seconds : workerCpuSeconds) {
                workers.emplace_back([&seconds] {
                    const double workerBegin = threadSeconds();
                    normalizeTimes(perThread);
                    seconds = threadSeconds() - workerBegin;
                });
            }
        }
        manyThreadSeconds += secondsSince(begin);
        for (const double seconds : workerCpuSeconds) manyThreadCpuSeconds += seconds;
    }
    state.counters["speedup"] = oneThreadSeconds / manyThreadSeconds;
    state.counters["efficiency"] = oneThreadSeconds / manyThreadSeconds / threads;
    state.counters["cpuPerSentenceVsOneThread"] = manyThreadCpuSeconds / oneThreadCpuSeconds;
    textnorm::custom_rules::clear_rules();
}

}  // namespace

BENCHMARK(BM_SentenceVsTokenizeJoin)->ArgsProduct({{16, 1}, {0, 1000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrittenSentenceVsTokenizeJoin)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadScaling)->ArgsProduct({{8}, {0, 1000}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
