// Speed of the finite-state normalization engine on a synthetic grammar of about 200,000 arcs:
// a trie of random words, each word read into upper case, words joined by spaces, beside a
// costlier branch that copies any word (so the composition holds two live paths per byte and
// epsilon arcs to remove, as real classify grammars do).
//
//  BM_ApplyScaling         engine::apply on a text of ~4 kB, alternated with the same on half
//                          of it. Counters: `usPerByte` (the longer text) and `doubleTextRatio`
//                          = time(text) / time(half text), ideally 2.
//  BM_ApplyVsOpenFst       engine::apply on the ~4 kB text against OpenFst composing the same
//                          text with the grammar and taking its ShortestPath: `timeVsBaseline`.
//  BM_LoadVsInflate        load_gz of the grammar's member against a bare zlib inflate of the same
//                          member: `timeVsBaseline`.
//  BM_ComposedStates       `composedStatesPerByte`: composed states the engine builds per input
//                          byte, for the header's note.

#include <benchmark/benchmark.h>
#include <fst/compose.h>
#include <fst/shortest-path.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "BareInflate.hpp"
#include "PairedTimes.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/kit/GrammarKit.hpp"

namespace kit = textnorm::grammarkit;
namespace engine = textnorm::fst::engine;

namespace {

struct Synthetic {
    std::string member;
    ::fst::StdVectorFst openFst;
    textnorm::fst::GrammarRef grammar;
    std::string text;
    std::size_t arcs = 0;
};

const Synthetic& synthetic() {
    static const Synthetic built = [] {
        std::mt19937 random(7);
        kit::Machine trie;
        trie.states.resize(2);  // 0: start of a word; 1: the copy branch
        std::vector<std::string> words;
        std::size_t arcs = 0;
        while (arcs < 200000) {
            std::string word;
            const std::size_t length = 4 + random() % 7;
            for (std::size_t i = 0; i < length; ++i) word += static_cast<char>('a' + random() % 26);
            std::int32_t state = 0;
            bool added = false;
            for (const char c : word) {
                auto& out = trie.states[static_cast<std::size_t>(state)].arcs;
                auto found = std::find_if(out.begin(), out.end(), [&](const kit::Arc& a) { return a.ilabel == c; });
                if (found != out.end()) {
                    state = found->target;
                    continue;
                }
                const auto next = static_cast<std::int32_t>(trie.states.size());
                out.push_back({c, c - 'a' + 'A', 0, next});
                trie.states.emplace_back();
                state = next;
                ++arcs;
                added = true;
            }
            if (!added) continue;
            trie.states[static_cast<std::size_t>(state)].final = 0;
            trie.states[static_cast<std::size_t>(state)].arcs.push_back({' ', ' ', 0, 0});
            words.push_back(word);
            ++arcs;
        }
        // The copy branch: any lower-case word at cost 1 per word.
        trie.states[0].arcs.push_back({0, 0, 1.0F, 1});
        for (int c = 'a'; c <= 'z'; ++c) trie.states[1].arcs.push_back({c, c, 0, static_cast<std::int32_t>(trie.states.size())});
        const auto copyEnd = static_cast<std::int32_t>(trie.states.size());
        trie.states.emplace_back();
        for (int c = 'a'; c <= 'z'; ++c) trie.states[static_cast<std::size_t>(copyEnd)].arcs.push_back({c, c, 0, copyEnd});
        trie.states[static_cast<std::size_t>(copyEnd)].arcs.push_back({' ', ' ', 0, 0});
        trie.states[static_cast<std::size_t>(copyEnd)].final = 0;

        Synthetic result;
        for (const auto& state : trie.states) result.arcs += state.arcs.size();
        result.member = kit::member(trie, "synthetic.fst");
        for (const auto& state : trie.states) {
            const auto id = result.openFst.AddState();
            result.openFst.SetFinal(id, state.final);
        }
        result.openFst.SetStart(0);
        for (std::size_t s = 0; s < trie.states.size(); ++s) {
            for (const kit::Arc& arc : trie.states[s].arcs) {
                result.openFst.AddArc(static_cast<int>(s), ::fst::StdArc(arc.ilabel, arc.olabel, arc.weight, arc.target));
            }
        }
        ::fst::ArcSort(&result.openFst, ::fst::ILabelCompare<::fst::StdArc>());
        result.grammar = textnorm::fst::load_gz(result.member);
        while (result.text.size() < 4096) {
            if (!result.text.empty()) result.text += ' ';
            result.text += words[random() % words.size()];
        }
        return result;
    }();
    return built;
}

void BM_ApplyScaling(benchmark::State& state) {
    const Synthetic& s = synthetic();
    const std::string half = s.text.substr(0, s.text.rfind(' ', s.text.size() / 2));
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            6, 2, [&](int) { benchmark::DoNotOptimize(engine::apply(*s.grammar, s.text)); },
            [&](int) { benchmark::DoNotOptimize(engine::apply(*s.grammar, half)); });
        state.counters["usPerByte"] = times.measured * 1e6 / static_cast<double>(s.text.size());
        state.counters["doubleTextRatio"] = times.measured / times.baseline * static_cast<double>(half.size()) /
                                            static_cast<double>(s.text.size()) * 2.0;
        state.counters["grammarArcs"] = static_cast<double>(s.arcs);
    }
}
BENCHMARK(BM_ApplyScaling)->Iterations(1)->Unit(benchmark::kMillisecond);

// The text composed with the grammar by OpenFst and its shortest path read off, as the
// engine's baseline.
std::size_t openFstBestPath(const Synthetic& s) {
    ::fst::StdVectorFst input;
    auto state = input.AddState();
    input.SetStart(state);
    for (const char c : s.text) {
        const auto next = input.AddState();
        const int label = static_cast<unsigned char>(c);
        input.AddArc(state, ::fst::StdArc(label, label, 0.0F, next));
        state = next;
    }
    input.SetFinal(state, 0.0F);
    ::fst::StdVectorFst composed;
    ::fst::Compose(input, s.openFst, &composed);
    ::fst::StdVectorFst best;
    ::fst::ShortestPath(composed, &best);
    return static_cast<std::size_t>(best.NumStates());
}

void BM_ApplyVsOpenFst(benchmark::State& state) {
    const Synthetic& s = synthetic();
    if (!engine::apply(*s.grammar, s.text)) {
        state.SkipWithError("the synthetic text is not accepted");
        return;
    }
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            10, 3, [&](int) { benchmark::DoNotOptimize(engine::apply(*s.grammar, s.text)); },
            [&](int) { benchmark::DoNotOptimize(openFstBestPath(s)); });
        times.report(state);
    }
}
BENCHMARK(BM_ApplyVsOpenFst)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadVsInflate(benchmark::State& state) {
    const Synthetic& s = synthetic();
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            10, 3, [&](int) { benchmark::DoNotOptimize(textnorm::fst::load_gz(s.member)); },
            [&](int) { benchmark::DoNotOptimize(benchsupport::bareInflate(s.member)); });
        times.report(state);
    }
}
BENCHMARK(BM_LoadVsInflate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ComposedStates(benchmark::State& state) {
    const Synthetic& s = synthetic();
    for (auto _ : state) {
        engine::ApplyStats stats;
        benchmark::DoNotOptimize(engine::apply(*s.grammar, s.text, &stats));
        state.counters["composedStatesPerByte"] = static_cast<double>(stats.composedStates) / static_cast<double>(s.text.size());
    }
}
BENCHMARK(BM_ComposedStates)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
