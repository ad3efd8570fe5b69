#include "textnorm/fst/Engine.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "textnorm/Utf8.hpp"
#include "textnorm/fst/GrammarLayout.hpp"

namespace textnorm::fst::engine {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr std::int32_t none = -1;

// One composed state: a grammar state at a byte position (positions are implicit: the states
// of one position are stored together, in the order they were reached). `output` is what the
// way in wrote: 0 nothing, 1 to 255 that byte, from 256 on the bytes of the chain of writing
// states that begins with grammar arc (output - 256), read again from the grammar when the best
// path is written out (most ways in are never on it, so nothing is copied for them).
struct Node {
    std::int32_t state;
    float distance;
    std::int32_t previous;  // the node the best way in came from, or none
    std::uint32_t output;
};
static_assert(sizeof(Node) == 16);

// Grammar state to node, for the states of one position: open addressing, cleared by undoing
// only the slots that were used, so a position costs in proportion to its own states.
class PositionIndex {
public:
    PositionIndex() : slots_(64, Slot{none, none}) {}

    std::int32_t find(std::int32_t state) const {
        for (std::size_t at = hash(state);; at = (at + 1) & mask()) {
            const Slot& slot = slots_[at];
            if (slot.state == state) return slot.node;
            if (slot.state == none) return none;
        }
    }
    void insert(std::int32_t state, std::int32_t node) {
        if ((used_.size() + 1) * 2 > slots_.size()) grow();
        place(state, node);
    }
    void clear() {
        for (const std::size_t at : used_) slots_[at] = Slot{none, none};
        used_.clear();
    }

private:
    struct Slot {
        std::int32_t state;
        std::int32_t node;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t hash(std::int32_t state) const {
        return (static_cast<std::uint32_t>(state) * 2654435761U) & mask();
    }
    void place(std::int32_t state, std::int32_t node) {
        std::size_t at = hash(state);
        while (slots_[at].state != none) at = (at + 1) & mask();
        slots_[at] = Slot{state, node};
        used_.push_back(at);
    }
    void grow() {
        std::vector<Slot> old;
        old.reserve(used_.size());
        for (const std::size_t at : used_) old.push_back(slots_[at]);
        slots_.assign(slots_.size() * 2, Slot{none, none});
        used_.clear();
        for (const Slot& slot : old) place(slot.state, slot.node);
    }

    std::vector<Slot> slots_;
    std::vector<std::size_t> used_;
};

class Search {
public:
    explicit Search(const Grammar& grammar) : grammar_(grammar) {}

    // Fills the composed states of every position; false when no state is left at some
    // position or a cycle of negative weight turns up.
    bool run(std::string_view text) {
        nodes_.reserve(text.size() * 2 + 16);
        reach(grammar_.start, 0.0F, none);
        std::size_t begin = 0;
        for (std::size_t position = 0;; ++position) {
            if (!closeOverEpsilon(begin)) return false;
            if (position == text.size()) break;
            const auto byte = static_cast<std::int32_t>(static_cast<unsigned char>(text[position]));
            const std::size_t end = nodes_.size();
            index_.clear();
            for (std::size_t node = begin; node < end; ++node) {
                const Node from = nodes_[node];
                const Grammar::Arc* arc = std::lower_bound(
                    grammar_.arcsBegin(from.state), grammar_.arcsEnd(from.state), byte,
                    [](const Grammar::Arc& a, std::int32_t label) { return a.ilabel < label; });
                for (const Grammar::Arc* last = grammar_.arcsEnd(from.state); arc != last && arc->ilabel == byte; ++arc) {
                    follow(*arc, from.distance, static_cast<std::int32_t>(node));
                }
            }
            if (nodes_.size() == end) return false;
            begin = end;
        }
        lastBegin_ = begin;
        return true;
    }

    // The output bytes of the best accepting path, if any.
    std::optional<std::string> bestOutput() const {
        std::int32_t best = none;
        float bestTotal = infinity;
        for (std::size_t node = lastBegin_; node < nodes_.size(); ++node) {
            const float total = nodes_[node].distance + grammar_.finals[static_cast<std::size_t>(nodes_[node].state)];
            if (total < bestTotal) {
                bestTotal = total;
                best = static_cast<std::int32_t>(node);
            }
        }
        if (best == none) return std::nullopt;
        std::string bytes;
        std::string chain;
        std::size_t steps = 0;
        for (std::int32_t node = best; nodes_[static_cast<std::size_t>(node)].previous != none;
             node = nodes_[static_cast<std::size_t>(node)].previous) {
            if (++steps > nodes_.size()) return std::nullopt;  // only a negative cycle loops
            const std::uint32_t output = nodes_[static_cast<std::size_t>(node)].output;
            if (output >= 256) {
                // Read forwards; the whole output is reversed at the end.
                chainBytes(grammar_.arcs[output - 256], chain);
                bytes.append(chain.rbegin(), chain.rend());
            } else if (output != 0) {
                bytes += static_cast<char>(output);
            }
        }
        std::reverse(bytes.begin(), bytes.end());
        return bytes;
    }

    std::size_t composedStates() const { return nodes_.size(); }

private:
    // The bytes written by `arc` and the chain links after it, into `out`.
    void chainBytes(const Grammar::Arc& arc, std::string& out) const {
        out.clear();
        if (arc.olabel != 0) out += static_cast<char>(arc.olabel);
        for (std::int32_t state = arc.target; grammar_.isChainLink(state);) {
            const Grammar::Arc& link = *grammar_.arcsBegin(state);
            if (link.olabel != 0) out += static_cast<char>(link.olabel);
            state = link.target;
        }
    }

    // Takes `arc` from node `from` (at `distance`), then every chain link after it, and
    // reaches the state where the chain ends. Returns what reach() returns.
    std::int32_t follow(const Grammar::Arc& arc, float distance, std::int32_t from) {
        float total = distance + arc.weight;
        std::int32_t state = arc.target;
        if (!grammar_.isChainLink(state)) return reach(state, total, from, arc.olabel);
        std::int32_t written = arc.olabel != 0 ? 1 : 0;
        std::int32_t label = arc.olabel;
        for (std::int32_t steps = 0; grammar_.isChainLink(state); ++steps) {
            if (steps > grammar_.stateCount()) return none;  // a closed loop of links leads nowhere
            const Grammar::Arc& link = *grammar_.arcsBegin(state);
            total += link.weight;
            if (link.olabel != 0) {
                ++written;
                label = link.olabel;
            }
            state = link.target;
        }
        if (written > 1) label = 256 + static_cast<std::int32_t>(&arc - grammar_.arcs.data());
        return reach(state, total, from, label);
    }

    // Reaches grammar state `state` at the position being filled, keeping the better way in
    // (writing `label`, see Node::output). Returns the node when it is new or improved (so its
    // epsilon arcs need relaxing), otherwise none.
    std::int32_t reach(std::int32_t state, float distance, std::int32_t previous, std::int32_t label = 0) {
        const std::int32_t found = index_.find(state);
        Node* node = nullptr;
        std::int32_t id = found;
        if (found == none) {
            id = static_cast<std::int32_t>(nodes_.size());
            nodes_.push_back(Node{state, distance, previous, 0});
            queued_.push_back(0);
            index_.insert(state, id);
            node = &nodes_.back();
        } else {
            node = &nodes_[static_cast<std::size_t>(found)];
            if (!(distance < node->distance)) return none;
            node->distance = distance;
            node->previous = previous;
        }
        node->output = static_cast<std::uint32_t>(label);
        return id;
    }

    // Relaxes the input-epsilon arcs of the states from `begin` on (the current position)
    // until no distance improves. Without negative cycles each state re-enters the work list
    // fewer times than there are states at the position; more means such a cycle.
    bool closeOverEpsilon(std::size_t begin) {
        work_.clear();
        for (std::size_t node = begin; node < nodes_.size(); ++node) {
            queued_[node] = 1;
            work_.push_back(static_cast<std::int32_t>(node));
        }
        std::size_t pops = 0;
        for (std::size_t head = 0; head < work_.size(); ++head) {
            const std::size_t here = nodes_.size() - begin;
            if (++pops > here * here + 64) return false;
            const auto node = static_cast<std::size_t>(work_[head]);
            queued_[node] = 0;
            const Node from = nodes_[node];
            for (const Grammar::Arc* arc = grammar_.arcsBegin(from.state), *last = grammar_.arcsEnd(from.state);
                 arc != last && arc->ilabel == 0; ++arc) {
                const std::int32_t changed = follow(*arc, from.distance, static_cast<std::int32_t>(node));
                if (changed != none && queued_[static_cast<std::size_t>(changed)] == 0) {
                    queued_[static_cast<std::size_t>(changed)] = 1;
                    work_.push_back(changed);
                }
            }
        }
        return true;
    }

    const Grammar& grammar_;
    std::vector<Node> nodes_;
    std::vector<std::uint8_t> queued_;  // per node: waiting in the epsilon work list
    std::vector<std::int32_t> work_;
    PositionIndex index_;
    std::size_t lastBegin_ = 0;
};

}  // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text, ApplyStats* stats) {
    Search search(grammar);
    const bool accepted = search.run(text);
    if (stats != nullptr) stats->composedStates = search.composedStates();
    if (!accepted) return std::nullopt;
    const auto bytes = search.bestOutput();
    if (!bytes) return std::nullopt;
    std::string decoded = utf8::withReplacementCharacters(*bytes);
    if (decoded.empty()) return std::nullopt;
    return decoded;
}

}  // namespace textnorm::fst::engine
