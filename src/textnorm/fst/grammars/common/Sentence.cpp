#include "textnorm/fst/grammars/common/Sentence.hpp"

#include <array>
#include <cstdint>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Chunks.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::sentence {

namespace kit = grammarkit;

namespace {

// How a piece begins or ends; a piece ends only in the first three.
enum Edge { letterEdge, digitEdge, otherEdge, signEdge };
constexpr int edgeCount = 4;

// The states of the sentence around the pieces.
enum Hub : std::int32_t { startHub, spaceHub, afterLetter, afterDigit, afterOther, hubCount };

Hub hubAfter(int edge) { return edge == letterEdge ? afterLetter : edge == digitEdge ? afterDigit : afterOther; }

Fst signs() { return kit::charsOf("-−+"); }

Fst edgeChars(int edge) {
    if (edge == digitEdge) return chars::digit();
    if (edge == otherEdge) return chars::mark() | chars::whiteSpace();
    return chars::letter();
}

// The texts that begin as `first` says and end with a character of `last`. A lone sign is a
// mark like any other.
Fst edged(int first, int last) {
    const Fst rest = kit::closure(kit::anyChar()) + edgeChars(last);
    if (first == signEdge) return signs() + rest;
    const Fst firstChars = first == otherEdge ? kit::difference(edgeChars(otherEdge), signs()) : edgeChars(first);
    if (first != last) return firstChars + rest;
    return edgeChars(first) | (firstChars + rest);
}

bool mayTouch(int lastEdge, int firstEdge) {
    return !(lastEdge == letterEdge && firstEdge == letterEdge) && !(lastEdge == digitEdge && firstEdge == digitEdge);
}

struct Cell {
    kit::Machine machine;
    int first;
    int last;
};

// Copies `part` into `into`: the arcs of its start state go out of each of `sources` (with
// `entryWeight` added); a final state without arcs becomes `exit` itself, any other final state
// leads to `exit` on an epsilon arc carrying its final weight.
void embed(kit::Machine& into, const kit::Machine& part, const std::vector<std::int32_t>& sources, std::int32_t exit,
           float entryWeight) {
    const auto offset = static_cast<std::int32_t>(into.states.size());
    std::vector<std::int32_t> mapped(part.states.size());
    std::vector<float> arrivalWeight(part.states.size(), 0.0F);
    std::int32_t next = offset;
    for (std::size_t s = 0; s < part.states.size(); ++s) {
        const kit::State& state = part.states[s];
        if (state.arcs.empty() && state.final != kit::noWeight) {
            mapped[s] = exit;
            arrivalWeight[s] = state.final;
        } else {
            mapped[s] = next++;
        }
    }
    into.states.resize(static_cast<std::size_t>(next));
    const auto copyArc = [&](const kit::Arc& arc, float extra) {
        const auto target = static_cast<std::size_t>(arc.target);
        return kit::Arc{arc.ilabel, arc.olabel, arc.weight + extra + arrivalWeight[target], mapped[target]};
    };
    for (std::size_t s = 0; s < part.states.size(); ++s) {
        if (mapped[s] == exit) continue;
        const kit::State& state = part.states[s];
        kit::State& out = into.states[static_cast<std::size_t>(mapped[s])];
        for (const kit::Arc& arc : state.arcs) out.arcs.push_back(copyArc(arc, 0.0F));
        if (state.final != kit::noWeight) out.arcs.push_back(kit::Arc{0, 0, state.final, exit});
    }
    const kit::State& start = part.states[static_cast<std::size_t>(part.start)];
    for (const std::int32_t source : sources) {
        for (const kit::Arc& arc : start.arcs) {
            into.states[static_cast<std::size_t>(source)].arcs.push_back(copyArc(arc, entryWeight));
        }
    }
}

Fst dropOneSpace() { return kit::optimize(kit::remove(chars::whiteSpace())); }

Fst touchingUnlessWordsOrNumbersRunOn(const std::vector<Fst>& pieces) {
    // The pieces of one kind of edges in one union, so that pieces that begin alike (a number
    // read as a cardinal or as the start of a range) share their states.
    std::vector<Cell> cells;
    for (int first = 0; first < edgeCount; ++first) {
        for (int last = 0; last < signEdge; ++last) {
            std::vector<Fst> parts;
            for (const Fst& piece : pieces) parts.push_back(kit::compose(edged(first, last), piece));
            const Fst part = kit::optimize(kit::unionOf(parts));
            if (part.stateCount() == 0) continue;
            cells.push_back({kit::writeAfterFirstByte(part).machine(), first, last});
        }
    }

    kit::Machine machine;
    machine.start = startHub;
    machine.states.resize(hubCount);
    for (kit::State& hub : machine.states) hub.final = 0.0F;

    embed(machine, dropOneSpace().machine(), {startHub, spaceHub, afterLetter, afterDigit, afterOther}, spaceHub, 0.0F);
    for (const Cell& cell : cells) {
        std::vector<std::int32_t> sources{startHub, spaceHub, afterOther};
        if (cell.first != signEdge) {
            if (mayTouch(letterEdge, cell.first)) sources.push_back(afterLetter);
            if (mayTouch(digitEdge, cell.first)) sources.push_back(afterDigit);
        }
        embed(machine, cell.machine, sources, hubAfter(cell.last), 1.0F);
    }
    return Fst::fromMachine(machine);
}

Fst onlyThroughMarks(const Parts& parts) {
    enum Node : std::int32_t { start, afterSpace, afterPiece, afterMark, afterLast, spaceAfterLast, nodeCount };
    std::vector<Fst> starting;
    starting.reserve(parts.pieces.size() + 1);
    for (const Fst& piece : parts.pieces) {
        starting.push_back(chunks::writeAfterFirstChar(kit::writeOnRead(kit::optimize(piece))));
    }
    if (parts.lastResortWeight) {
        starting.push_back(kit::writeAfterFirstByte(
            tags::nameToken(kit::plus(kit::weighted(chars::notWhiteSpace(), *parts.lastResortWeight)))));
    }

    kit::Machine machine;
    machine.start = start;
    machine.states.resize(nodeCount);
    for (kit::State& node : machine.states) node.final = 0.0F;

    const kit::Machine space = dropOneSpace().machine();
    embed(machine, space, {start, afterSpace, afterPiece, afterMark}, afterSpace, 0.0F);
    embed(machine, kit::optimize(kit::unionOf(starting)).machine(), {start, afterSpace, afterMark}, afterPiece, 0.0F);
    if (parts.marks.stateCount() > 0) {
        embed(machine, kit::optimize(kit::writeAfterFirstByte(parts.marks)).machine(),
              {start, afterSpace, afterPiece, afterMark}, afterMark, 0.0F);
    }
    if (parts.lastPieces.stateCount() > 0) {
        const Fst last = chunks::writeAfterFirstChar(kit::writeOnRead(kit::optimize(parts.lastPieces)));
        embed(machine, last.machine(), {start, afterSpace, afterMark}, afterLast, 0.0F);
        embed(machine, space, {afterLast, spaceAfterLast}, spaceAfterLast, 0.0F);
    }
    return Fst::fromMachine(machine);
}

}  // namespace

Fst sentence(const Parts& parts) {
    switch (parts.touching) {
    case Touching::unlessWordsOrNumbersRunOn:
        if (parts.marks.stateCount() > 0 || parts.lastResortWeight || parts.lastPieces.stateCount() > 0) {
            throw kit::GrammarKitError("marks, a last resort and text-end pieces need Touching::onlyThroughMarks");
        }
        return touchingUnlessWordsOrNumbersRunOn(parts.pieces);
    case Touching::onlyThroughMarks:
        return onlyThroughMarks(parts);
    }
    return Fst();
}

}  // namespace textnorm::grammars::sentence
