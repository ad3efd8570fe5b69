#include "textnorm/fst/Engine.hpp"

#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/rmepsilon.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "textnorm/Utf8.hpp"
#include "textnorm/fst/EngineSteps.hpp"

namespace textnorm::fst::engine {

namespace {

using Arc = ::fst::StdArc;
using StateId = Arc::StateId;
using Matcher = ::fst::SortedMatcher<::fst::StdFst>;
using Filter = ::fst::SequenceComposeFilter<Matcher>;

constexpr float infinity = std::numeric_limits<float>::infinity();

// States 0 to n, one arc per byte with the byte as both labels, state n final.
::fst::StdVectorFst linearAcceptor(std::string_view text) {
    ::fst::StdVectorFst acceptor;
    acceptor.ReserveStates(static_cast<StateId>(text.size() + 1));
    StateId state = acceptor.AddState();
    acceptor.SetStart(state);
    for (const char c : text) {
        const StateId next = acceptor.AddState();
        const auto label = static_cast<Arc::Label>(static_cast<unsigned char>(c));
        acceptor.AddArc(state, Arc(label, label, Arc::Weight::One(), next));
        state = next;
    }
    acceptor.SetFinal(state, Arc::Weight::One());
    return acceptor;
}

struct BackPointer {
    StateId previous = ::fst::kNoStateId;
    Arc::Label label = 0;
};

// States in reversed depth-first finish order from the start (a topological order when the
// graph is acyclic), by an explicit stack so long texts cannot exhaust the call stack.
std::vector<StateId> processingOrder(const ::fst::StdVectorFst& fst, std::vector<char>& visited) {
    std::vector<StateId> finished;
    std::vector<std::pair<StateId, bool>> stack{{fst.Start(), false}};
    while (!stack.empty()) {
        const auto [state, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            finished.push_back(state);
            continue;
        }
        if (visited[static_cast<std::size_t>(state)] != 0) continue;
        visited[static_cast<std::size_t>(state)] = 1;
        stack.emplace_back(state, true);
        for (::fst::ArcIterator<::fst::StdVectorFst> it(fst, state); !it.Done(); it.Next()) {
            const StateId target = it.Value().nextstate;
            if (visited[static_cast<std::size_t>(target)] == 0) stack.emplace_back(target, false);
        }
    }
    std::reverse(finished.begin(), finished.end());
    return finished;
}

}  // namespace

std::optional<::fst::StdVectorFst> composeConnected(const Grammar& grammar, std::string_view text,
                                                    std::size_t* expandedStates) {
    const ::fst::StdVectorFst acceptor = linearAcceptor(text);
    ::fst::ComposeFstOptions<Arc, Matcher, Filter> options;
    options.gc_limit = 0;
    options.matcher1 = new Matcher(acceptor, ::fst::MATCH_OUTPUT);
    options.matcher2 = new Matcher(grammar.fst, ::fst::MATCH_INPUT);
    ::fst::StdVectorFst composed(::fst::ComposeFst<Arc>(acceptor, grammar.fst, options));
    if (composed.Properties(::fst::kError, false) != 0) return std::nullopt;
    if (expandedStates != nullptr) *expandedStates = static_cast<std::size_t>(composed.NumStates());
    ::fst::Connect(&composed);
    if (composed.NumStates() == 0 || composed.Start() == ::fst::kNoStateId) return std::nullopt;
    ::fst::RmEpsilon(&composed);
    if (composed.Properties(::fst::kError, false) != 0 || composed.Start() == ::fst::kNoStateId) return std::nullopt;
    return composed;
}

std::optional<std::string> bestPathBytes(const ::fst::StdVectorFst& composed) {
    const auto count = static_cast<std::size_t>(composed.NumStates());
    std::vector<char> visited(count, 0);
    std::vector<float> distance(count, infinity);
    std::vector<BackPointer> back(count);

    const std::vector<StateId> order = processingOrder(composed, visited);
    distance[static_cast<std::size_t>(composed.Start())] = 0.0F;
    for (const StateId state : order) {
        const float from = distance[static_cast<std::size_t>(state)];
        if (from == infinity) continue;
        for (::fst::ArcIterator<::fst::StdVectorFst> it(composed, state); !it.Done(); it.Next()) {
            const Arc& arc = it.Value();
            const float through = from + arc.weight.Value();
            const auto target = static_cast<std::size_t>(arc.nextstate);
            if (through < distance[target]) {
                distance[target] = through;
                back[target] = {state, arc.olabel};
            }
        }
    }

    StateId best = ::fst::kNoStateId;
    float bestTotal = infinity;
    for (StateId state = 0; state < static_cast<StateId>(count); ++state) {
        const float final = composed.Final(state).Value();
        if (final == infinity) continue;
        const float total = distance[static_cast<std::size_t>(state)] + final;
        if (total < bestTotal) {
            bestTotal = total;
            best = state;
        }
    }
    if (best == ::fst::kNoStateId) return std::nullopt;

    // A chain longer than the state count would be a loop of back-pointers, which only a
    // cycle of negative weight (that no valid grammar has) can make.
    std::string bytes;
    std::size_t steps = 0;
    for (StateId state = best; back[static_cast<std::size_t>(state)].previous != ::fst::kNoStateId;
         state = back[static_cast<std::size_t>(state)].previous) {
        if (++steps > count) return std::nullopt;
        const Arc::Label label = back[static_cast<std::size_t>(state)].label;
        if (label != 0) bytes += static_cast<char>(label & 0xFF);
    }
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    const auto composed = composeConnected(grammar, text);
    if (!composed) return std::nullopt;
    const auto bytes = bestPathBytes(*composed);
    if (!bytes) return std::nullopt;
    std::string decoded = utf8::withReplacementCharacters(*bytes);
    if (decoded.empty()) return std::nullopt;
    return decoded;
}

}  // namespace textnorm::fst::engine
