// Cost of custom vocabulary rescoring.
//
//  BM_RescoreTermCentric/terms/words   one term-centric pass (the pass a boosting session runs,
//                      spotter rescue included for up to ten terms) over a transcript of `words`
//                      words with per-frame log-probabilities of 0.08 s frames; every fifth word
//                      is a misspelling of a term and the audio says the term (one frame per
//                      character, about 0.5 s per word). Counter `fractionOfAudio`: pass time
//                      over the audio's duration (`audioSeconds`).
//  BM_CandidateSearch/terms/percent     the word-centric candidate search for every word of a
//                      500-word transcript at minimum similarity percent/100, through the BK-tree
//                      and through the linear scan in the same iteration. Counter
//                      `treeSpeedup`: linear-scan time over tree time (both admit the same
//                      candidates).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "sonwright/asr/parakeet/vocabulary/BpeTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sonwright::CustomVocabularyTerm;
using sonwright::VocabularyRescorer;

constexpr std::int64_t blankId = 27;
constexpr double frameDuration = 0.08;

// Pieces "▁" (0) and "a".."z" (1..26), one character each, as the CTC vocabulary.
std::shared_ptr<const sonwright::CtcTokenizer> characterTokenizer() {
    sonwright::BpeTokenizer::Vocab vocab{{"<unk>", 28}, {"\u2581", 0}};
    for (int i = 0; i < 26; ++i) vocab.emplace(std::string(1, static_cast<char>('a' + i)), i + 1);
    return std::make_shared<const sonwright::CtcTokenizer>(
        std::make_shared<const sonwright::BpeTokenizer>(std::move(vocab), std::vector<sonwright::BpeTokenizer::Merge>{},
                                                        sonwright::BpeTokenizer::Vocab{}));
}

std::int64_t characterId(char c) { return c == ' ' ? 0 : c - 'a' + 1; }

// A frame that favours `id` the way a confident acoustic model does.
std::vector<float> frame(std::int64_t id) {
    std::vector<float> row(blankId + 1, -12.0F);
    row[static_cast<std::size_t>(id)] = -0.05F;
    return row;
}

struct Workload {
    std::vector<CustomVocabularyTerm> terms;
    std::vector<sonwright::TokenTiming> tokens;
    std::vector<std::vector<float>> rows;
    std::string text;
    std::vector<std::string> normalizedWords;
    double audioSeconds = 0.0;
};

Workload makeWorkload(int termCount, int wordCount, const sonwright::CtcTokenizer& tokenizer) {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> letter(0, 25);
    std::uniform_int_distribution<int> termLength(5, 10);
    std::uniform_int_distribution<int> wordLength(2, 7);
    const auto randomWord = [&](int length) {
        std::string word;
        for (int i = 0; i < length; ++i) word += static_cast<char>('a' + letter(random));
        return word;
    };
    Workload workload;
    for (int i = 0; i < termCount; ++i) {
        std::string text = randomWord(termLength(random));
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        workload.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(text));
    }
    std::uniform_int_distribution<int> pick(0, termCount - 1);
    for (int w = 0; w < wordCount; ++w) {
        std::string spoken = randomWord(wordLength(random));
        std::string written = spoken;
        if (w % 5 == 4) {
            spoken = workload.terms[static_cast<std::size_t>(pick(random))].textLowercased();
            written = spoken;
            written[written.size() / 2] = written[written.size() / 2] == 'e' ? 'a' : 'e';  // one letter misheard
        }
        const auto start = static_cast<double>(workload.rows.size()) * frameDuration;
        // One frame per piece ("▁" first), a blank between equal pieces and after the word.
        std::int64_t previous = -1;
        for (const std::int64_t id : [&] {
                 std::vector<std::int64_t> ids{0};
                 for (const char c : spoken) ids.push_back(characterId(c));
                 return ids;
             }()) {
            if (id == previous) workload.rows.push_back(frame(blankId));
            workload.rows.push_back(frame(id));
            previous = id;
        }
        workload.rows.push_back(frame(blankId));
        const auto end = static_cast<double>(workload.rows.size()) * frameDuration;
        workload.tokens.push_back({"\u2581" + written, w, start, end, 1.0F});
        workload.text += (w == 0 ? "" : " ") + written;
        workload.normalizedWords.push_back(written);
    }
    workload.audioSeconds = static_cast<double>(workload.rows.size()) * frameDuration;
    return workload;
}

void BM_RescoreTermCentric(benchmark::State& state) {
    const auto tokenizer = characterTokenizer();
    const auto workload = makeWorkload(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), *tokenizer);
    sonwright::CustomVocabularyContext vocabulary;
    vocabulary.terms = workload.terms;
    const VocabularyRescorer rescorer(sonwright::CtcKeywordSpotter(sonwright::CtcModels{}, blankId), vocabulary, tokenizer,
                                      VocabularyRescorer::Config{});
    std::size_t replacements = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        const auto output = rescorer.ctcTokenRescore(workload.text, workload.tokens, workload.rows, frameDuration, 4.5F, 0.5,
                                                     0.52F);
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        replacements = output.replacements.size();
        benchmark::DoNotOptimize(output);
    }
    state.counters["audioSeconds"] = workload.audioSeconds;
    state.counters["fractionOfAudio"] = seconds / static_cast<double>(state.iterations()) / workload.audioSeconds;
    state.counters["replacements"] = static_cast<double>(replacements);
}

void BM_CandidateSearch(benchmark::State& state) {
    const auto tokenizer = characterTokenizer();
    const auto workload = makeWorkload(static_cast<int>(state.range(0)), 500, *tokenizer);
    const float minSimilarity = static_cast<float>(state.range(1)) / 100.0F;
    sonwright::CustomVocabularyContext vocabulary;
    vocabulary.terms = workload.terms;
    const sonwright::CtcKeywordSpotter spotter(sonwright::CtcModels{}, blankId);
    const VocabularyRescorer linear(spotter, vocabulary, tokenizer, VocabularyRescorer::Config{});
    const VocabularyRescorer tree(spotter, vocabulary, tokenizer, VocabularyRescorer::Config{}, {true, 3, false});
    const auto& words = workload.normalizedWords;
    const auto searchAll = [&](const VocabularyRescorer& rescorer) {
        std::size_t admitted = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::vector<std::string> next;
            for (std::size_t k = i + 1; k < words.size() && k <= i + 3; ++k) next.push_back(words[k]);
            admitted += rescorer.findCandidateTermsForWord(words[i], next, minSimilarity, minSimilarity).size();
        }
        return admitted;
    };
    double treeSeconds = 0.0;
    double linearSeconds = 0.0;
    for (auto _ : state) {
        auto begin = Clock::now();
        benchmark::DoNotOptimize(searchAll(tree));
        treeSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
        begin = Clock::now();
        benchmark::DoNotOptimize(searchAll(linear));
        linearSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    state.counters["treeSpeedup"] = treeSeconds > 0.0 ? linearSeconds / treeSeconds : 0.0;
}

}  // namespace

BENCHMARK(BM_RescoreTermCentric)->ArgsProduct({{10, 100, 1000}, {50, 500}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CandidateSearch)->ArgsProduct({{100, 1000}, {52, 70, 85}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
