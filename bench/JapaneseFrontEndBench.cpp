// The Japanese front end on a dictionary the test fixtures' writer makes: about 100,000 words
// (two to five kana or kanji) with a 1,316 × 1,316 connection matrix.
//
//  BM_TokenizeAndRomanize    JapaneseCutlet::phonemize (normalisation, tokenizer, romanisation)
//                            of a text of ten times as many characters vs the base text (made
//                            of dictionary words, particles and punctuation, 1,000 characters).
//                            `charactersPerSecond` of the base text; `timeVsBaseline` the time
//                            of ten times the text over the time of the text (aim: at most 12,
//                            linear growth).
//  BM_OpenLargeDictionary    opening the large dictionary vs opening a fixture of six words
//                            (aim: within 2, the files are mapped, not read).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "PairedTimes.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseTokenizer.hpp"
#include "support/MecabDictionaryWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::MecabDictionaryWriter;

constexpr std::uint16_t kContexts = 1316;
constexpr int kWords = 100'000;

const std::vector<std::string> kSyllables = [] {
    std::vector<std::string> result;
    for (const auto* piece : {"あ", "か", "さ", "た", "な", "は", "ま", "や", "ら", "わ", "き", "し", "ち", "に", "ひ",
                              "み", "り", "く", "す", "つ", "ぬ", "ふ", "む", "ゆ", "る", "け", "せ", "て", "ね", "へ",
                              "め", "れ", "こ", "そ", "と", "の", "ほ", "も", "よ", "ろ", "を", "ん", "ア", "カ", "サ",
                              "タ", "ナ", "ハ", "マ", "ヤ", "ラ", "ワ", "東", "京", "大", "阪", "本", "屋", "山", "川",
                              "日", "月", "火", "水", "木", "金", "土", "人", "学", "生"}) {
        result.emplace_back(piece);
    }
    return result;
}();

struct Dictionaries {
    testsupport::TemporaryDirectory large;
    testsupport::TemporaryDirectory small;
    std::vector<std::string> words;

    Dictionaries() {
        std::mt19937 random(7);
        MecabDictionaryWriter writer(kContexts);
        for (int i = 0; i < kWords; ++i) {
            std::string surface;
            const int length = 2 + static_cast<int>(random() % 4);
            for (int k = 0; k < length; ++k) surface += kSyllables[random() % kSyllables.size()];
            const auto left = static_cast<std::uint16_t>(random() % kContexts);
            const auto right = static_cast<std::uint16_t>(random() % kContexts);
            writer.word(surface, left, right, static_cast<std::int16_t>(random() % 4000), surface, "", "");
            if (i % 97 == 0) words.push_back(surface);
        }
        for (int i = 0; i < 20'000; ++i) {
            writer.connection(static_cast<std::uint16_t>(random() % kContexts), static_cast<std::uint16_t>(random() % kContexts),
                              static_cast<std::int16_t>(static_cast<int>(random() % 2000) - 1000));
        }
        writer.write(large.path());
        MecabDictionaryWriter tiny;
        tiny.word("東", 1, 1, 300, "東", "ヒガシ", "ヒガシ").word("東京", 2, 2, 100, "東京", "トーキョー", "トウキョウ");
        tiny.write(small.path());
    }

    // About `characters` characters of dictionary words, particles and punctuation.
    std::string text(std::size_t characters) const {
        std::string result;
        std::size_t count = 0;
        for (std::size_t i = 0; count < characters; ++i) {
            const auto& word = words[i % words.size()];
            result += word;
            count += word.size() / 3;
            result += i % 7 == 6 ? "。" : i % 3 == 0 ? "、" : "の";
            ++count;
        }
        return result;
    }
};

const Dictionaries& dictionaries() {
    static const Dictionaries instance;
    return instance;
}

void BM_TokenizeAndRomanize(benchmark::State& state) {
    const auto& fixture = dictionaries();
    const sonwright::JapaneseTokenizer tokenizer(std::make_shared<const sonwright::JapaneseMecabDictionary>(fixture.large.path()));
    const auto text = fixture.text(1000);
    std::string tenTimes;
    for (int i = 0; i < 10; ++i) tenTimes += text;
    const sonwright::JapaneseCutlet::WordList list;
    std::size_t produced = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            10, 2, [&](int) { produced += sonwright::JapaneseCutlet::phonemize(tenTimes, tokenizer, list).size(); },
            [&](int) { produced += sonwright::JapaneseCutlet::phonemize(text, tokenizer, list).size(); });
        times.report(state);
        state.counters["charactersPerSecond"] = 1000.0 / times.baseline;
    }
    if (produced == 0) state.SkipWithError("no phonemes");
}
BENCHMARK(BM_TokenizeAndRomanize)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenLargeDictionary(benchmark::State& state) {
    const auto& fixture = dictionaries();
    std::size_t categories = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            20, 10,
            [&](int) { categories += sonwright::JapaneseMecabDictionary(fixture.large.path()).categoryNames().size(); },
            [&](int) { categories += sonwright::JapaneseMecabDictionary(fixture.small.path()).categoryNames().size(); });
        times.report(state);
    }
    benchmark::DoNotOptimize(categories);
}
BENCHMARK(BM_OpenLargeDictionary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
