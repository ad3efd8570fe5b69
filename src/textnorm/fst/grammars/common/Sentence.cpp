#include "textnorm/fst/grammars/common/Sentence.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Chunks.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::sentence {

namespace kit = grammarkit;

namespace {

// How a piece begins or ends; a piece ends only in the first three or in an opening bracket
// (bracketEdge, a mark that no closing quotation mark follows: «(«5»)»).
enum Edge { letterEdge, digitEdge, otherEdge, signEdge, bracketEdge };
constexpr int edgeCount = 4;
constexpr std::array<int, 4> lastEdges = {letterEdge, digitEdge, otherEdge, bracketEdge};

// The states of the sentence around the pieces: after a piece its last token is still open
// (openAfter…), before a piece an opening quotation mark may have started its first one.
enum Hub : std::int32_t {
    startHub,
    spaceHub,
    afterLetter,
    afterDigit,
    afterOther,
    openAfterLetter,
    openAfterDigit,
    openAfterOther,
    afterOpeningQuote,
    afterStop,
    spaceAfterStop,
    afterSpacedMark,
    openAfterBracket,
    openAfterMark,
    hubCount
};

Hub hubAfter(int edge) {
    if (edge == bracketEdge) return openAfterBracket;
    return edge == letterEdge ? openAfterLetter : edge == digitEdge ? openAfterDigit : openAfterOther;
}

Fst signs() { return kit::charsOf("-−+"); }
Fst openingBrackets() { return kit::charsOf("([{"); }

Fst edgeChars(int edge) {
    if (edge == digitEdge) return chars::digit();
    if (edge == otherEdge) return chars::mark() | chars::whiteSpace();
    return chars::letter();
}

// The characters a piece that ends as `last` says ends with.
Fst lastChars(int last) {
    if (last == bracketEdge) return openingBrackets();
    if (last == otherEdge) return kit::difference(edgeChars(otherEdge), openingBrackets());
    return edgeChars(last);
}

// The texts that begin as `first` says and end with a character of `last`. A lone sign is a
// mark like any other, a lone opening bracket ends as one.
Fst edged(int first, int last) {
    const Fst rest = kit::closure(kit::anyChar()) + lastChars(last);
    if (first == signEdge) return signs() + rest;
    const Fst firstChars = first == otherEdge ? kit::difference(edgeChars(otherEdge), signs()) : edgeChars(first);
    if (first == otherEdge && last == bracketEdge) return openingBrackets() | (firstChars + rest);
    if (first != last) return firstChars + rest;
    return lastChars(first) | (firstChars + rest);
}

bool mayTouch(int lastEdge, int firstEdge) {
    return !(lastEdge == letterEdge && firstEdge == letterEdge) && !(lastEdge == digitEdge && firstEdge == digitEdge);
}

// The pieces that begin alike, whatever they end with, in one union: each path ends on an arc
// that reads nothing and writes, beyond the bytes, exitMarker plus the hub it leads to, so
// that a number read as a cardinal, as the start of a range or as a measure, or a word read as
// a word or as the start of a chain, takes one path until the readings part. Embedding turns
// those arcs into arcs to the hubs.
constexpr std::int32_t exitMarker = 1024;

struct Cell {
    kit::Machine machine;
    int first;
};

// Where `embed` copied a part: the state each of its states became and the weight an arc into
// it carries along (the final weight of a final state without arcs, which became the exit).
struct Embedded {
    std::vector<std::int32_t> mapped;
    std::vector<float> arrivalWeight;
};

// Copies `part` into `into`: the arcs of its start state go out of each of `sources` (with
// `entryWeight` added); a final state without arcs becomes `exit` itself, any other final state
// leads to `exit` on an epsilon arc carrying its final weight.
Embedded embed(kit::Machine& into, const kit::Machine& part, const std::vector<std::int32_t>& sources, std::int32_t exit,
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
    return {std::move(mapped), std::move(arrivalWeight)};
}

// ---- Quotation marks against a piece ----
//
// The opening quotation marks right before a piece and the closing ones right after it are
// written into the piece's first and last token («„5“»: tokens { open: "„" cardinal { … }
// close: "“" }), so that the verbalize grammar puts them against the spoken words. Each costs
// quoteWeight, less than a mark read as a token of its own.
constexpr float quoteWeight = 0.5F;
constexpr std::string_view tokenStart = "tokens { ";
constexpr std::string_view tokenEnd = "} ";

// `piece` without the "} " that closes its last token: the sentence closes it, or writes a
// closing quotation mark into it first.
Fst leavingLastTokenOpen(const Fst& piece) {
    const Fst anyByte = kit::copyByte([](unsigned char) { return true; });
    return kit::optimize(kit::compose(piece, kit::closure(anyByte) + kit::remove(tokenEnd)));
}

// Reads one or more opening (closing) quotation marks, stacked («“‘5’”», «“5”。»), and writes
// the start (end) of a token with them, each mark at quoteWeight.
Fst stackedMarks(const auto& quotes) {
    std::vector<Fst> marks;
    for (const std::string_view q : quotes) marks.push_back(kit::accep(q));
    return kit::plus(kit::weighted(kit::optimize(kit::unionOf(marks)), quoteWeight));
}

Fst quoteOpeningToken() {
    const Fst opening =
        kit::insert(std::string(tokenStart) + "open: \"") + stackedMarks(tags::openingQuotes) + kit::insert("\" ");
    return kit::writeAfterFirstByte(kit::optimize(opening));
}

Fst quoteClosingToken() {
    const Fst closing = kit::insert("close: \"") + stackedMarks(tags::closingQuotes) + kit::insert("\" " + std::string(tokenEnd));
    return kit::writeAfterFirstByte(kit::optimize(closing));
}

// The ways into an embedded part, shared by every state before it. Each path from the part's
// start is cut where it has written its first token's opening (tokenStart): for the first byte
// b it reads, one chain reads b and writes the opening and ends in afterOpening(b), from where
// the rest of the cut paths (any further bytes they read, as a tree) join the embedded copy. A
// state before the part enters by the chain, so the engine builds the opening only where b
// comes; an opening quotation mark, which wrote the opening itself, enters right after it.
class Entrances {
public:
    Entrances(kit::Machine& into, const kit::Machine& part, const Embedded& embedded) : into_(into) {
        struct Step {
            std::int32_t state;
            std::size_t written;
            std::vector<std::int32_t> labels;
            float weight;
        };
        std::vector<Step> stack{{static_cast<std::int32_t>(part.start), 0, {}, 0.0F}};
        std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> tree;  // (state, byte) -> next state
        std::size_t steps = 0;
        while (!stack.empty()) {
            Step step = std::move(stack.back());
            stack.pop_back();
            const kit::State& state = part.states[static_cast<std::size_t>(step.state)];
            if (state.final != kit::noWeight || step.labels.size() > 8 || ++steps > 10000000) {
                throw kit::GrammarKitError("a piece of the sentence does not start with its token");
            }
            for (const kit::Arc& arc : state.arcs) {
                Step next{arc.target, step.written, step.labels, step.weight + arc.weight};
                if (arc.ilabel != 0) next.labels.push_back(arc.ilabel);
                if (arc.olabel != 0) {
                    if (arc.olabel != static_cast<unsigned char>(tokenStart[step.written])) {
                        throw kit::GrammarKitError("a piece of the sentence does not start with its token");
                    }
                    ++next.written;
                }
                if (next.written < tokenStart.size()) {
                    stack.push_back(std::move(next));
                    continue;
                }
                if (next.labels.empty()) throw kit::GrammarKitError("a piece of the sentence writes its token before reading");
                std::int32_t from = afterOpening(next.labels.front());
                for (std::size_t k = 1; k + 1 < next.labels.size(); ++k) {
                    auto [found, added] = tree.try_emplace({from, next.labels[k]}, static_cast<std::int32_t>(into.states.size()));
                    if (added) {
                        into.states.emplace_back();
                        into.states[static_cast<std::size_t>(from)].arcs.push_back({next.labels[k], 0, 0.0F, found->second});
                    }
                    from = found->second;
                }
                const auto target = static_cast<std::size_t>(arc.target);
                const std::int32_t last = next.labels.size() > 1 ? next.labels.back() : 0;
                into.states[static_cast<std::size_t>(from)].arcs.push_back(
                    {last, 0, next.weight + embedded.arrivalWeight[target], embedded.mapped[target]});
            }
        }
    }

    // Arcs from `source` into the part through the chains that write the opening.
    void enterFrom(std::int32_t source, float weight) {
        for (const auto& [byte, chain] : chains_) {
            into_.states[static_cast<std::size_t>(source)].arcs.push_back({byte, chain.firstOutput, weight, chain.head});
        }
    }

    // Arcs from `source`, where the opening has been written, into the part.
    void enterAfterOpening(std::int32_t source, float weight) {
        for (const auto& [byte, chain] : chains_) {
            into_.states[static_cast<std::size_t>(source)].arcs.push_back({byte, 0, weight, chain.afterOpening});
        }
    }

private:
    struct Chain {
        std::int32_t firstOutput;  // the opening's first byte, written on the arc that reads the byte
        std::int32_t head;         // where the rest of the opening is written
        std::int32_t afterOpening;
    };

    std::int32_t afterOpening(std::int32_t byte) {
        if (const auto found = chains_.find(byte); found != chains_.end()) return found->second.afterOpening;
        const auto head = static_cast<std::int32_t>(into_.states.size());
        std::int32_t at = head;
        into_.states.emplace_back();
        for (std::size_t k = 1; k < tokenStart.size(); ++k) {
            const auto next = static_cast<std::int32_t>(into_.states.size());
            into_.states.emplace_back();
            into_.states[static_cast<std::size_t>(at)].arcs.push_back({0, static_cast<unsigned char>(tokenStart[k]), 0.0F, next});
            at = next;
        }
        chains_.emplace(byte, Chain{static_cast<unsigned char>(tokenStart[0]), head, at});
        return at;
    }

    kit::Machine& into_;
    std::map<std::int32_t, Chain> chains_;
};

// Closes the token a piece left open at `open`, on to `closed`, or writes a closing quotation
// mark into it first, on to `afterQuote`.
void closeToken(kit::Machine& into, std::int32_t open, std::int32_t closed, std::int32_t afterQuote, float quoteExtra = 0.0F) {
    embed(into, kit::insert(tokenEnd).machine(), {open}, closed, 0.0F);
    embed(into, quoteClosingToken().machine(), {open}, afterQuote, quoteExtra);
}

// A quotation mark between a mark and a piece («(«5»)», «(»5«)») opens the piece rather than
// closing the mark: closing after a lone mark costs a little more. After a piece that ends in a
// mark but is more («12,50 €», «usw.») it closes the piece: «(»12,50 €«)».
constexpr float closingAfterMarkWeight = 0.01F;

Fst dropOneSpace() { return kit::optimize(kit::remove(chars::whiteSpace())); }

// ---- No-break spaces around a mark ----
//
// French sets «:», «;», «!» and «?» apart from the word before with a no-break space and «#»
// from the number after it. The driver takes the space before such a mark out and puts back
// only a plain one, so the no-break space is written into the tokens as it stands
// (tags::spacedClosings and tags::spacedOpenings): «Retrait\u00A0: 20 mm» keeps it before the
// colon, «L'erreur #\u00A013» after the hash.

Fst spacedMarkClosingToken() {
    std::vector<Fst> marks;
    for (const std::string_view q : tags::spacedClosings) {
        marks.push_back(kit::cross(q, "close: \"" + std::string(q) + "\" " + std::string(tokenEnd)));
    }
    return kit::weighted(kit::optimize(kit::unionOf(marks)), quoteWeight);
}

Fst spacedOpeningToken() {
    std::vector<Fst> marks;
    for (const std::string_view q : tags::spacedOpenings) {
        marks.push_back(kit::cross(q, std::string(tokenStart) + "open: \"" + std::string(q) + "\" "));
    }
    return kit::weighted(kit::optimize(kit::unionOf(marks)), quoteWeight);
}

// Where a piece that begins as `first` says may start: anywhere a piece may end, unless words
// or numbers would run on.
std::vector<std::int32_t> piecesSources(int first) {
    std::vector<std::int32_t> sources{startHub, spaceHub, afterOther, afterSpacedMark};
    if (first != signEdge) {
        if (mayTouch(letterEdge, first)) sources.push_back(afterLetter);
        if (mayTouch(digitEdge, first)) sources.push_back(afterDigit);
    }
    return sources;
}

// What a piece writes between two bytes is written on the second where few bytes may come
// next (a mark, «@», the «er» of «90er»), so that the engine builds it only where that byte
// does; after a mark that digits may follow («3.14», «1.17.14») the writing stays before them,
// which is built only where the mark comes, rather than copied for each digit.
constexpr int maxBytesToWriteOn = 4;

// The arc that ends a piece's path at `hub` (see exitMarker).
Fst exitTo(std::int32_t hub) {
    kit::Machine exit;
    exit.states.resize(2);
    exit.states[0].arcs.push_back({0, exitMarker + hub, 0.0F, 1});
    exit.states[1].final = 0.0F;
    return Fst::fromMachine(exit);
}

// One cell per first edge: `pieces`, their last tokens left open, each to the hub after its
// last character, and `stops`, each to afterStop; what a path writes between two bytes is
// written on the second (Touching::unlessWordsOrNumbersRunOn).
std::vector<Cell> cellsOf(const std::vector<Fst>& pieces, const std::vector<Fst>& stops = {}) {
    std::vector<Fst> open;
    open.reserve(pieces.size());
    for (const Fst& piece : pieces) open.push_back(leavingLastTokenOpen(piece));
    std::vector<Cell> cells;
    for (int first = 0; first < edgeCount; ++first) {
        std::vector<Fst> parts;
        for (const int last : lastEdges) {
            const Fst texts = edged(first, last);
            for (const Fst& piece : open) {
                if (first == otherEdge && last == otherEdge) {
                    // A lone mark leads to a hub of its own (see closingAfterMarkWeight).
                    const Fst lone = lastChars(otherEdge);
                    parts.push_back(kit::compose(lone, piece) + exitTo(openAfterMark));
                    parts.push_back(kit::compose(kit::difference(texts, lone), piece) + exitTo(openAfterOther));
                } else {
                    parts.push_back(kit::compose(texts, piece) + exitTo(hubAfter(last)));
                }
            }
            for (const Fst& stop : stops) parts.push_back(kit::compose(texts, stop) + exitTo(afterStop));
        }
        const Fst part = kit::optimize(kit::unionOf(parts));
        if (part.stateCount() == 0) continue;
        cells.push_back({kit::writeAfterFirstByte(kit::optimize(kit::writeOnRead(part, maxBytesToWriteOn))).machine(), first});
    }
    return cells;
}

// Embeds a cell with its exits (exitMarker) turned into arcs to their hubs, and lets the
// pieces that begin as its first edge says start from their sources (and after an opening
// quotation mark), or only from `sources` when given.
void embedCell(kit::Machine& into, const Cell& cell, const std::vector<std::int32_t>& sources = {}) {
    const auto noExit = static_cast<std::int32_t>(into.states.size());
    into.states.emplace_back();
    const auto from = static_cast<std::size_t>(noExit) + 1;
    const Embedded embedded = embed(into, cell.machine, {}, noExit, 0.0F);
    Entrances entrances(into, cell.machine, embedded);
    for (std::size_t s = from; s < into.states.size(); ++s) {
        for (kit::Arc& arc : into.states[s].arcs) {
            if (arc.olabel < exitMarker) continue;
            arc.target = arc.olabel - exitMarker;
            arc.olabel = 0;
        }
    }
    if (!sources.empty()) {
        for (const std::int32_t source : sources) entrances.enterFrom(source, 1.0F);
        return;
    }
    for (const std::int32_t source : piecesSources(cell.first)) entrances.enterFrom(source, 1.0F);
    entrances.enterAfterOpening(afterOpeningQuote, 1.0F);
}

Fst touchingUnlessWordsOrNumbersRunOn(const std::vector<Fst>& pieces, const std::vector<Fst>& stopPieces,
                                      const std::vector<Fst>& sentenceOpenings, const std::vector<Fst>& firstPieces) {
    kit::Machine machine;
    machine.start = startHub;
    machine.states.resize(hubCount);
    for (kit::State& hub : machine.states) hub.final = 0.0F;
    for (const Hub unfinished : {openAfterLetter, openAfterDigit, openAfterOther, afterOpeningQuote, openAfterBracket, openAfterMark}) {
        machine.states[unfinished].final = kit::noWeight;
    }

    embed(machine, dropOneSpace().machine(), {startHub, spaceHub, afterLetter, afterDigit, afterOther, afterSpacedMark}, spaceHub,
          0.0F);
    // Quotation marks may stack («¿5?»», «(«5»)»); an opening bracket takes no closing one.
    embed(machine, quoteOpeningToken().machine(), {startHub, spaceHub, afterOther, afterSpacedMark}, afterOpeningQuote, 0.0F);
    closeToken(machine, openAfterLetter, afterLetter, afterOther);
    closeToken(machine, openAfterDigit, afterDigit, afterOther);
    closeToken(machine, openAfterOther, afterOther, afterOther);
    closeToken(machine, openAfterMark, afterOther, afterOther, closingAfterMarkWeight);
    embed(machine, kit::insert(tokenEnd).machine(), {openAfterBracket}, afterOther, 0.0F);
    for (const Hub unfinished : {openAfterLetter, openAfterDigit, openAfterOther, openAfterMark}) {
        embed(machine, spacedMarkClosingToken().machine(), {unfinished}, afterSpacedMark, 0.0F);
    }
    embed(machine, spacedOpeningToken().machine(), {startHub, spaceHub, afterOther, afterSpacedMark}, afterOpeningQuote, 0.0F);
    // A piece whose full stop ends the sentence leads to afterStop, where the text may end or,
    // after white space, a new sentence begin: with one of the openings or a quotation mark.
    for (const Cell& cell : cellsOf(pieces, stopPieces)) embedCell(machine, cell);
    for (const Cell& cell : cellsOf(firstPieces)) embedCell(machine, cell, {startHub});
    if (!stopPieces.empty()) {
        embed(machine, dropOneSpace().machine(), {afterStop, spaceAfterStop}, spaceAfterStop, 0.0F);
        embed(machine, quoteOpeningToken().machine(), {spaceAfterStop}, afterOpeningQuote, 0.0F);
        for (const Cell& cell : cellsOf(sentenceOpenings)) embedCell(machine, cell, {spaceAfterStop});
    }
    return Fst::fromMachine(machine);
}

// The byte that ends a piece of Parts::lastPieces inside the union of the pieces, written without
// reading: no piece writes it otherwise.
constexpr std::string_view lastMark = "\x01";

Fst onlyThroughMarks(const Parts& parts) {
    enum Node : std::int32_t {
        start,
        afterSpace,
        afterPiece,
        afterMark,
        afterLast,
        spaceAfterLast,
        openAfterPiece,
        afterOpeningQuote,
        nodeCount
    };
    std::vector<Fst> starting;
    starting.reserve(parts.pieces.size() + 1);
    for (const Fst& piece : parts.pieces) {
        starting.push_back(chunks::writeAfterFirstChar(kit::writeOnRead(leavingLastTokenOpen(piece))));
    }
    if (parts.lastResortWeight) {
        starting.push_back(kit::writeAfterFirstByte(leavingLastTokenOpen(
            tags::nameToken(kit::plus(kit::weighted(chars::notWhiteSpace(), *parts.lastResortWeight))))));
    }
    // The pieces that may only end the text go into the same union, so that they share their way
    // with the pieces that begin alike (a number and its unit): each ends in a mark that sends it
    // on to afterLast instead of openAfterPiece.
    if (parts.lastPieces.stateCount() > 0) {
        starting.push_back(chunks::writeAfterFirstChar(kit::writeOnRead(kit::optimize(parts.lastPieces) + kit::insert(lastMark))));
    }

    kit::Machine machine;
    machine.start = start;
    machine.states.resize(nodeCount);
    for (kit::State& node : machine.states) node.final = 0.0F;
    machine.states[openAfterPiece].final = kit::noWeight;
    machine.states[afterOpeningQuote].final = kit::noWeight;

    const kit::Machine space = dropOneSpace().machine();
    embed(machine, space, {start, afterSpace, afterPiece, afterMark}, afterSpace, 0.0F);
    const kit::Machine pieces = kit::optimize(kit::unionOf(starting)).machine();
    const auto piecesStart = static_cast<std::int32_t>(machine.states.size());
    Entrances entrances(machine, pieces, embed(machine, pieces, {}, openAfterPiece, 0.0F));
    for (auto s = static_cast<std::size_t>(piecesStart); s < machine.states.size(); ++s) {
        for (kit::Arc& arc : machine.states[s].arcs) {
            // The mark is written without reading; a copied control character reads its byte.
            if (arc.ilabel == 0 && arc.olabel == static_cast<unsigned char>(lastMark[0])) arc = {0, 0, arc.weight, afterLast};
        }
    }
    for (const Node source : {start, afterSpace, afterMark}) entrances.enterFrom(source, 0.0F);
    embed(machine, quoteOpeningToken().machine(), {start, afterSpace, afterMark}, afterOpeningQuote, 0.0F);
    entrances.enterAfterOpening(afterOpeningQuote, 0.0F);
    closeToken(machine, openAfterPiece, afterPiece, afterMark);
    if (parts.marks.stateCount() > 0) {
        embed(machine, kit::optimize(kit::writeAfterFirstByte(parts.marks)).machine(),
              {start, afterSpace, afterPiece, afterMark}, afterMark, 0.0F);
    }
    if (parts.lastPieces.stateCount() > 0) embed(machine, space, {afterLast, spaceAfterLast}, spaceAfterLast, 0.0F);
    return Fst::fromMachine(machine);
}

}  // namespace

Fst sentence(const Parts& parts) {
    switch (parts.touching) {
    case Touching::unlessWordsOrNumbersRunOn:
        if (parts.marks.stateCount() > 0 || parts.lastResortWeight || parts.lastPieces.stateCount() > 0) {
            throw kit::GrammarKitError("marks, a last resort and text-end pieces need Touching::onlyThroughMarks");
        }
        return touchingUnlessWordsOrNumbersRunOn(parts.pieces, parts.stopPieces, parts.sentenceOpenings, parts.firstPieces);
    case Touching::onlyThroughMarks:
        if (!parts.stopPieces.empty() || !parts.sentenceOpenings.empty() || !parts.firstPieces.empty()) {
            throw kit::GrammarKitError("sentence-ending stops and first pieces need Touching::unlessWordsOrNumbersRunOn");
        }
        return onlyThroughMarks(parts);
    }
    return Fst();
}

}  // namespace textnorm::grammars::sentence
