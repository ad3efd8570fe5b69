// NeuTts host work against a baseline measured in the same run.
//
//  BM_EncodeLongRun   NeuTtsBpeTokenizer::encode of one 10 kB run of letters (one split piece
//                     of 10,000 symbols, merged into 5,000 pairs) vs ten 1 kB runs separated
//                     by spaces: timeVsBaseline near 1 means the merge loop grows with the
//                     symbols, 10 that it grows with their square.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "PairedTimes.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"

namespace {

namespace fs = std::filesystem;

// Letters and every pair of letters, merged pair by pair.
fs::path writeTokenizer() {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    std::int64_t id = 0;
    for (char a = 'a'; a <= 'z'; ++a) vocab[std::string(1, a)] = id++;
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            vocab[std::string{a, b}] = id++;
            merges.push_back(std::string{a, ' ', b});
        }
    }
    const auto path = fs::temp_directory_path() / "neutts-bench-tokenizer.json";
    std::ofstream(path) << nlohmann::json{{"model", {{"vocab", vocab}, {"merges", merges}}}}.dump();
    return path;
}

std::string letters(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('a' + (i * 7) % 26);
    return text;
}

void BM_EncodeLongRun(benchmark::State& state) {
    const auto path = writeTokenizer();
    const sonwright::NeuTtsBpeTokenizer tokenizer(path);
    fs::remove(path);
    const std::string longRun = letters(10'000);
    std::string shortRuns;
    for (int i = 0; i < 10; ++i) shortRuns += (i == 0 ? "" : " ") + letters(1'000);
    const auto encodeLong = [&](int) { benchmark::DoNotOptimize(tokenizer.encode(longRun)); };
    const auto encodeShort = [&](int) { benchmark::DoNotOptimize(tokenizer.encode(shortRuns)); };
    encodeLong(0);
    encodeShort(0);
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) times.emplace(10, 5, encodeLong, encodeShort);
    state.counters["msLongRun"] = times->measured * 1e3;
    state.counters["msShortRuns"] = times->baseline * 1e3;
    times->report(state);
}

BENCHMARK(BM_EncodeLongRun)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
