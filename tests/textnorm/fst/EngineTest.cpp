/*
 * Tests the search for the cheapest path of a text through a grammar. Hand-built machines fix the
 * corner cases of weights, ties, epsilon arcs and loops, random acyclic machines are compared with
 * a reference shortest path, and at the end several threads share one loaded grammar. A missing
 * result stands both for text the grammar does not accept and for a path that writes nothing.
 */
#include "textnorm/fst/Engine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TinyGrammars.hpp"

namespace kit = textnorm::grammarkit;
namespace engine = textnorm::fst::engine;

namespace {

// A machine from its arcs as (from, in, out, weight, to), with the given final states.
kit::Fst machineOf(int states, std::vector<std::tuple<int, int, int, float, int>> arcs, std::vector<int> finals,
                       int start = 0) {
    // Label 0 is epsilon, which reads or writes nothing. Arcs keep the order in which they are
    // listed, which the tie cases rely on, and the listed final states end a path at no cost.
    kit::Machine machine;
    machine.start = start;
    machine.states.resize(static_cast<std::size_t>(states));
    for (const auto& [from, in, out, weight, to] : arcs) {
        machine.states[static_cast<std::size_t>(from)].arcs.push_back({in, out, weight, to});
    }
    for (const int final : finals) machine.states[static_cast<std::size_t>(final)].final = 0;
    return kit::Fst::fromMachine(machine);
}

struct EngineCase {
    const char* what;
    kit::Fst grammar;
    std::string text;
    std::optional<std::string> expected;
};

}  // namespace

TEST(Engine, BestPathOfSmallGrammars) {
    // In the chain case the way through states 1 to 4 costs 0.5 and the direct arc writing z costs
    // 1.0, so the output is abcde. In the invalid output case the path writes FF E2 82, which
    // becomes one replacement character for FF and one for the cut pair E2 82.
    const EngineCase cases[] = {
        {"negative weight wins", machineOf(2, {{0, 'a', 'x', 1.0F, 1}, {0, 'a', 'y', -2.0F, 1}}, {1}), "a", "y"},
        {"input-epsilon arcs write without reading",
         machineOf(3, {{0, 0, 'h', 0, 1}, {1, 'a', 'i', 0, 2}}, {2}), "a", "hi"},
        {"positive epsilon cycles are not taken",
         machineOf(3, {{0, 'a', 'a', 0, 1}, {1, 0, 'z', 1.0F, 1}, {1, 0, 0, 0.5F, 2}, {2, 0, 0, 0.5F, 1}, {1, 'b', 'b', 0, 2}},
                   {2}),
         "ab", "ab"},
        {"start state 1", machineOf(2, {{1, 'q', 'r', 0, 0}}, {0}, 1), "q", "r"},
        {"equal weights: the final state reached by the earlier arc",
         machineOf(3, {{0, 'a', 'y', 0, 2}, {0, 'a', 'x', 0, 1}}, {1, 2}), "a", "y"},
        {"equal ways into one state: the first relaxed", machineOf(2, {{0, 'a', 'x', 0, 1}, {0, 'a', 'y', 0, 1}}, {1}),
         "a", "x"},
        // States 1 to 4 write without reading and have one arc each: the engine passes them
        // in one step, and a cheaper way into the chain's end still wins.
        {"chains of writing states",
         machineOf(7, {{0, 'a', 'a', 0, 1}, {1, 0, 'b', 0, 2}, {2, 0, 'c', 0, 3}, {3, 0, 0, 0.5F, 4}, {4, 0, 'd', 0, 5},
                       {0, 'a', 'z', 1.0F, 5}, {5, 'e', 'e', 0, 6}},
                   {6}),
         "ae", "abcde"},
        {"a cycle of negative weight without reading gives nothing",
         machineOf(3, {{0, 'a', 'a', 0, 1}, {1, 0, 'x', -1.0F, 2}, {2, 0, 'y', 0, 1}}, {1}), "a", std::nullopt},
        {"invalid UTF-8 output", machineOf(3, {{0, 'a', 0xFF, 0, 1}, {1, 'b', 0xE2, 0, 2}, {2, 0, 0x82, 0, 1}}, {1}), "ab",
         "\uFFFD\uFFFD"},
        {"multi-byte text in and out", kit::cross("é", "ü"), "é", "ü"},
        {"text not accepted", kit::cross("a", "b"), "ab", std::nullopt},
        {"accepted with empty output", kit::remove("ab"), "ab", std::nullopt},
        {"empty text, empty output", kit::cross("", ""), "", std::nullopt},
        {"empty text, output without input", kit::insert("hi"), "", "hi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::apply(*testsupport::loadGrammar(c.grammar), c.text), c.expected) << c.what;
    }
}

TEST(Engine, AgreesWithOpenFstShortestPathOnRandomAcyclicGrammars) {
    // The fixed seed repeats the same machines from run to run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 random(20261216);
    std::uniform_real_distribution<float> weight(-1.0F, 4.0F);
    const std::vector<int> inputs{0, 'a', 'b'};
    const std::vector<int> outputs{0, 'x', 'y', 'z'};
    int accepted = 0;
    for (int round = 0; round < 60; ++round) {
        const int states = 4 + static_cast<int>(random() % 6);
        kit::Machine grammar;
        grammar.states.resize(static_cast<std::size_t>(states));
        for (int from = 0; from < states - 1; ++from) {
            const int arcs = 1 + static_cast<int>(random() % 4);
            for (int k = 0; k < arcs; ++k) {
                // Targets lie above their source, which rules out cycles: with 6 states, state 3
                // can reach 4 or 5. The last state gets no arcs, as nothing lies above it and the
                // divisor would be zero.
                const int to = from + 1 + static_cast<int>(random() % static_cast<unsigned>(states - from - 1));
                grammar.states[static_cast<std::size_t>(from)].arcs.push_back(
                    {inputs[random() % inputs.size()], outputs[random() % outputs.size()], weight(random), to});
            }
        }
        grammar.states.back().final = 0;
        // The draw may hit the last state and replace its weight of 0; either way that state stays
        // final.
        grammar.states[static_cast<std::size_t>(random() % static_cast<unsigned>(states))].final = weight(random);
        const auto loaded = testsupport::loadGrammar(grammar);
        for (const std::string text : {"", "a", "b", "ab", "ba", "aab", "abb"}) {
            std::optional<std::string> expected = kit::shortestPathOutput(grammar, text);
            // The reference reports an accepted text with no output as an empty string, where the
            // engine gives no result, so the two are brought together before comparing.
            if (expected && expected->empty()) expected.reset();
            accepted += expected ? 1 : 0;
            EXPECT_EQ(engine::apply(*loaded, text), expected) << "round " << round << " text " << text;
        }
    }
    EXPECT_GT(accepted, 40);  // the comparison is not only about rejections
}

TEST(EngineConcurrency, EightThreadsApplyOneGrammarAtOnce) {
    const auto grammar = testsupport::loadGrammar(testsupport::echoVerbalizer({{"1", "one"}, {"22", "twenty two"}}));
    const std::vector<std::string> texts{" tokens { name: \"alpha\"  } ", "1", "22", "nothing"};
    std::vector<std::optional<std::string>> expected;
    for (const auto& text : texts) expected.push_back(engine::apply(*grammar, text));
    ASSERT_EQ(expected[0], "alpha");

    // Each thread counts in its own element, so no lock is needed, and the counts are read after
    // the joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // The start is shifted by thread: in round 0 thread 0 takes text 0 and thread 5
                // takes text 1, so different texts can be running on the shared grammar at the
                // same moment.
                const std::size_t k = static_cast<std::size_t>(round + t) % texts.size();
                if (engine::apply(*grammar, texts[k]) != expected[k]) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}
