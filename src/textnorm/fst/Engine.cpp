#include "textnorm/fst/Engine.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/ScopeExit.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/fst/GrammarLayout.hpp"

namespace textnorm::fst::engine {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr std::int32_t none = -1;

// What the search keeps of a composed state (a grammar state at a byte position) once its
// position is done: the best way in. `output` is what that way wrote: a byte (0 for none), or,
// with `chainFlag` set, the index of the grammar arc that led into a chain of writing states,
// which the output walks again to read their bytes. Composed states are numbered in the order
// they are reached, position by position.
struct Way {
    std::int32_t previous;  // the composed state the way came from, or none
    std::uint32_t output;
};
constexpr std::uint32_t chainFlag = 0x80000000U;

// A composed state of the position being worked on.
struct Live {
    std::int32_t state;
    float distance;
};

// The ways, in blocks that never move (a long text's ways are written once, not copied again
// as one array grows) and that double in size (a short text allocates little): block k holds
// ways from firstBlock * (2^k - 1) on.
class WayStore {
public:
    Way& operator[](std::size_t index) {
        const auto [block, offset] = locate(index);
        return blocks_[block][offset];
    }
    const Way& operator[](std::size_t index) const {
        const auto [block, offset] = locate(index);
        return blocks_[block][offset];
    }
    std::size_t size() const noexcept { return size_; }
    // Empties the store, keeping the memory of its first `keptBlocks` blocks.
    void clear(std::size_t keptBlocks) {
        if (blocks_.size() > keptBlocks) blocks_.resize(keptBlocks);
        for (auto& block : blocks_) block.clear();
        size_ = 0;
        filled_ = 0;
    }
    void push_back(const Way& way) {
        if (filled_ == 0 || blocks_[filled_ - 1].size() == (firstBlock << (filled_ - 1))) {
            if (filled_ == blocks_.size()) {
                blocks_.emplace_back();
                blocks_.back().reserve(firstBlock << (blocks_.size() - 1));
            }
            ++filled_;
        }
        ++size_;
        blocks_[filled_ - 1].push_back(way);
    }

private:
    static constexpr std::size_t firstBlock = 256;

    static std::pair<std::size_t, std::size_t> locate(std::size_t index) {
        const std::size_t biased = index / firstBlock + 1;
        const auto block = static_cast<std::size_t>(std::bit_width(biased) - 1);
        return {block, index - firstBlock * ((std::size_t{1} << block) - 1)};
    }

    std::vector<std::vector<Way>> blocks_;
    std::size_t filled_ = 0;  // blocks in use
    std::size_t size_ = 0;
};

// Grammar state to composed state, for the states of one position: open addressing, cleared by
// undoing only the slots that were used, so a position costs in proportion to its own states.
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
    // Drops a table grown large for one position of an earlier text.
    void shrink() {
        if (slots_.size() > 4096) {
            slots_.assign(64, Slot{none, none});
            used_.clear();
            used_.shrink_to_fit();
        }
    }

private:
    struct Slot {
        std::int32_t state;
        std::int32_t node;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t hash(std::int32_t state) const { return (static_cast<std::uint32_t>(state) * 2654435761U) & mask(); }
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

// What a search builds, kept per thread between calls: a text's tokens are verbalized one
// call each, and fresh arrays for every call would cost more than the search. Memory beyond
// what a few kilobytes of text need is released after each call.
struct Workspace {
    WayStore ways;
    std::vector<Live> current;
    std::vector<Live> next;
    std::vector<std::uint8_t> queued;
    std::vector<std::int32_t> work;
    PositionIndex index;

    void release() {
        ways.clear(10);  // the first ten blocks hold 261,888 ways (2 MB)
        index.clear();
        index.shrink();
        for (auto* live : {&current, &next}) {
            live->clear();
            if (live->capacity() > 65536) std::vector<Live>().swap(*live);
        }
        if (work.capacity() > 65536) std::vector<std::int32_t>().swap(work);
        if (queued.capacity() > 65536) std::vector<std::uint8_t>().swap(queued);
    }
};

class Search {
public:
    Search(const Grammar& grammar, Workspace& workspace) : grammar_(grammar), w_(workspace) {}

    // Reaches every composed state, position by position; false when none is left at some
    // position or a cycle of negative weight turns up.
    bool run(std::string_view text) {
        startFilling(w_.current, 0);
        reach(grammar_.start, 0.0F, none, 0);
        for (std::size_t position = 0;; ++position) {
            if (!closeOverEpsilon()) return false;
            if (position == text.size()) break;
            if (w_.current.size() == 1 && w_.ways.size() >= commitAfter) commit();
            const auto byte = static_cast<std::int32_t>(static_cast<unsigned char>(text[position]));
            const std::size_t currentBegin = fillBegin_;
            startFilling(w_.next, w_.ways.size());
            for (std::size_t k = 0; k < w_.current.size(); ++k) {
                const Live from = w_.current[k];
                const Grammar::Arc* arc = std::lower_bound(
                    grammar_.arcsBegin(from.state), grammar_.arcsEnd(from.state), byte,
                    [](const Grammar::Arc& a, std::int32_t label) { return a.ilabel < label; });
                for (const Grammar::Arc* last = grammar_.arcsEnd(from.state); arc != last && arc->ilabel == byte; ++arc) {
                    follow(*arc, from.distance, static_cast<std::int32_t>(currentBegin + k));
                }
            }
            if (w_.next.empty()) return false;
            std::swap(w_.current, w_.next);
            filling_ = &w_.current;
        }
        return true;
    }

    // The output bytes of the best accepting path, if any.
    std::optional<std::string> bestOutput() {
        std::int32_t best = none;
        float bestTotal = infinity;
        for (std::size_t k = 0; k < w_.current.size(); ++k) {
            const float total = w_.current[k].distance + grammar_.finalWeight(w_.current[k].state);
            if (total < bestTotal) {
                bestTotal = total;
                best = static_cast<std::int32_t>(fillBegin_ + k);
            }
        }
        if (best == none) return std::nullopt;
        std::string tail;
        if (!readWaysBack(best, tail)) return std::nullopt;
        std::reverse(tail.begin(), tail.end());
        return committed_ + tail;
    }

    std::size_t composedStates() const { return composedBefore_ + w_.ways.size(); }
    std::size_t relaxations() const { return relaxations_; }

private:
    // Up to this many states a position finds its states by scanning them.
    static constexpr std::size_t scanLimit = 8;
    // Past this many ways, a position with a single state left settles everything before it.
    static constexpr std::size_t commitAfter = std::size_t{1} << 16;

    // Appends to `bytes`, last first, what the ways from `node` back to the first wrote; false
    // when they loop (only a cycle of negative weight makes that).
    bool readWaysBack(std::int32_t node, std::string& bytes) const {
        std::string chain;
        std::size_t steps = 0;
        for (; w_.ways[static_cast<std::size_t>(node)].previous != none; node = w_.ways[static_cast<std::size_t>(node)].previous) {
            if (++steps > w_.ways.size()) return false;
            const std::uint32_t output = w_.ways[static_cast<std::size_t>(node)].output;
            if ((output & chainFlag) == 0) {
                if (output != 0) bytes += static_cast<char>(output);
                continue;
            }
            chain.clear();
            const Grammar::Arc* arc = &grammar_.arcAt(output & ~chainFlag);
            for (;;) {
                if (arc->olabel != 0) chain += static_cast<char>(arc->olabel);
                if (!grammar_.isChainLink(arc->target)) break;
                arc = grammar_.arcsBegin(arc->target);
            }
            bytes.append(chain.rbegin(), chain.rend());
        }
        return true;
    }

    // Every path from here on goes through the one state left at this position, so what led
    // to it is settled: its output is kept, the ways are dropped and that state starts anew
    // at distance 0 (which also keeps distances small on long texts).
    void commit() {
        std::string settled;
        if (!readWaysBack(static_cast<std::int32_t>(fillBegin_), settled)) return;
        committed_.append(settled.rbegin(), settled.rend());
        composedBefore_ += w_.ways.size();
        const std::int32_t state = w_.current[0].state;
        w_.ways.clear(10);
        startFilling(w_.current, 0);
        reach(state, 0.0F, none, 0);
    }

    // Takes `arc` from composed state `from` (at `distance`), then every chain link after it,
    // and reaches the state where the chain ends. Returns what reach() returns.
    std::int32_t follow(const Grammar::Arc& arc, float distance, std::int32_t from) {
        ++relaxations_;
        float total = distance + arc.weight;
        std::int32_t state = arc.target;
        if (!grammar_.isChainLink(state)) return reach(state, total, from, static_cast<std::uint32_t>(arc.olabel));
        for (std::int32_t steps = 0; grammar_.isChainLink(state); ++steps) {
            if (steps > grammar_.stateCount()) return none;  // a closed loop of links leads nowhere
            const Grammar::Arc& link = *grammar_.arcsBegin(state);
            total += link.weight;
            state = link.target;
        }
        return reach(state, total, from, grammar_.indexOf(arc) | chainFlag);
    }

    // Reaches grammar state `state` at the position being filled, keeping the better way in.
    // Returns the composed state when it is new or improved (so its epsilon arcs need
    // relaxing), otherwise none.
    std::int32_t reach(std::int32_t state, float distance, std::int32_t previous, std::uint32_t output) {
        const std::int32_t found = find(state);
        if (found == none) {
            const auto id = static_cast<std::int32_t>(w_.ways.size());
            w_.ways.push_back(Way{previous, output});
            filling_->push_back(Live{state, distance});
            if (indexed_) {
                w_.index.insert(state, id);
            } else if (filling_->size() > scanLimit) {
                // Past a few states a hash beats scanning them.
                indexed_ = true;
                for (std::size_t k = 0; k < filling_->size(); ++k) {
                    w_.index.insert((*filling_)[k].state, static_cast<std::int32_t>(fillBegin_ + k));
                }
            }
            return id;
        }
        Live& live = (*filling_)[static_cast<std::size_t>(found) - fillBegin_];
        if (!(distance < live.distance)) return none;
        live.distance = distance;
        w_.ways[static_cast<std::size_t>(found)] = Way{previous, output};
        return found;
    }

    // The composed state of grammar state `state` at the position being filled, or none.
    std::int32_t find(std::int32_t state) const {
        if (indexed_) return w_.index.find(state);
        for (std::size_t k = 0; k < filling_->size(); ++k) {
            if ((*filling_)[k].state == state) return static_cast<std::int32_t>(fillBegin_ + k);
        }
        return none;
    }

    // Starts filling the states of the next position.
    void startFilling(std::vector<Live>& live, std::size_t begin) {
        live.clear();
        filling_ = &live;
        fillBegin_ = begin;
        if (indexed_) w_.index.clear();
        indexed_ = false;
    }

    // Relaxes the input-epsilon arcs of the current position's states until no distance
    // improves. Without negative cycles each state re-enters the work list fewer times than
    // there are states at the position; more means such a cycle.
    bool closeOverEpsilon() {
        std::vector<Live>& here = w_.current;
        w_.work.clear();
        w_.queued.assign(here.size(), 1);
        for (std::size_t k = 0; k < here.size(); ++k) w_.work.push_back(static_cast<std::int32_t>(k));
        std::size_t pops = 0;
        for (std::size_t head = 0; head < w_.work.size(); ++head) {
            if (++pops > here.size() * here.size() + 64) return false;
            const auto k = static_cast<std::size_t>(w_.work[head]);
            w_.queued[k] = 0;
            const Live from = here[k];
            for (const Grammar::Arc* arc = grammar_.arcsBegin(from.state), *last = grammar_.arcsEnd(from.state);
                 arc != last && arc->ilabel == 0; ++arc) {
                const std::int32_t changed = follow(*arc, from.distance, static_cast<std::int32_t>(fillBegin_ + k));
                if (changed == none) continue;
                const auto local = static_cast<std::size_t>(changed) - fillBegin_;
                if (local >= w_.queued.size()) w_.queued.resize(local + 1, 0);  // reached here for the first time
                if (w_.queued[local] == 0) {
                    w_.queued[local] = 1;
                    w_.work.push_back(static_cast<std::int32_t>(local));
                }
            }
        }
        return true;
    }

    const Grammar& grammar_;
    Workspace& w_;
    std::vector<Live>* filling_ = nullptr;  // the states of the position being filled
    std::size_t fillBegin_ = 0;             // the number of its first composed state
    std::size_t relaxations_ = 0;
    std::size_t composedBefore_ = 0;        // composed states dropped by commits
    bool indexed_ = false;                  // the position being filled has its states in the index
    std::string committed_;                 // the settled output
};

}  // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text, ApplyStats* stats) {
    thread_local Workspace workspace;
    std::optional<std::string> bytes;
    {
        const platform::ScopeExit release([] { workspace.release(); });
        Search search(grammar, workspace);
        const bool accepted = search.run(text);
        if (stats != nullptr) {
            stats->composedStates = search.composedStates();
            stats->relaxations = search.relaxations();
        }
        if (accepted) bytes = search.bestOutput();
    }
    if (!bytes) return std::nullopt;
    std::string decoded = utf8::withReplacementCharacters(*bytes);
    if (decoded.empty()) return std::nullopt;
    return decoded;
}

}  // namespace textnorm::fst::engine
