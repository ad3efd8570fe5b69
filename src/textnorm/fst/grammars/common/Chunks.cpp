#include "textnorm/fst/grammars/common/Chunks.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::chunks {

namespace kit = grammarkit;

namespace {

// Past this many first characters of more than one byte a unit writes after its first byte.
constexpr std::size_t maxWideStarts = 64;

std::size_t utf8Length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The first characters of more than one byte that `unit` reads, or nothing when there are more
// than maxWideStarts.
std::optional<std::vector<std::string>> wideStarts(const Fst& unit) {
    const kit::Machine machine = kit::optimize(kit::projectInput(unit), 1.0).machine();
    std::vector<std::string> found;
    if (machine.states.empty()) return found;
    struct Step {
        std::int64_t state;
        std::string bytes;
    };
    std::vector<Step> stack;
    for (const kit::Arc& arc : machine.states[static_cast<std::size_t>(machine.start)].arcs) {
        if (arc.ilabel >= 0xC0) stack.push_back({arc.target, std::string(1, static_cast<char>(arc.ilabel))});
    }
    while (!stack.empty()) {
        Step step = std::move(stack.back());
        stack.pop_back();
        if (step.bytes.size() == utf8Length(static_cast<unsigned char>(step.bytes[0]))) {
            if (std::find(found.begin(), found.end(), step.bytes) == found.end()) found.push_back(step.bytes);
            if (found.size() > maxWideStarts) return std::nullopt;
            continue;
        }
        for (const kit::Arc& arc : machine.states[static_cast<std::size_t>(step.state)].arcs) {
            if (arc.ilabel >= 0x80 && arc.ilabel < 0xC0) stack.push_back({arc.target, step.bytes + static_cast<char>(arc.ilabel)});
        }
    }
    return found;
}

}  // namespace

Fst writeAfterFirstChar(const Fst& unit) {
    const auto wide = wideStarts(unit);
    if (!wide || wide->empty()) return kit::writeAfterFirstByte(unit);
    const Fst anyBytes = kit::closure(kit::copyByte([](unsigned char) { return true; }));
    std::string all;
    for (const std::string& c : *wide) all += c;
    std::vector<Fst> parts{kit::writeAfterFirstByte(kit::compose(kit::charsExcept(all) + anyBytes, unit))};
    // The character read and dropped, then the unit fed that character again: its first
    // arc's output comes after the whole character.
    for (const std::string& c : *wide) {
        parts.push_back(kit::remove(c) + kit::compose(kit::insert(c) + anyBytes, kit::compose(kit::accep(c) + anyBytes, unit)));
    }
    return kit::optimize(kit::unionOf(parts));
}

namespace {

// A grammar made of `pieces` between numbered nodes: one path through a piece leads from its
// `from` node to its `to` node; node 0 is the start, the nodes below `finalNodes` are final.
struct Piece {
    int from;
    int to;
    Fst fst;
};

Fst network(int nodes, const std::vector<Piece>& pieces, int finalNodes) {
    kit::Machine machine;
    machine.states.resize(static_cast<std::size_t>(nodes));
    for (int node = 0; node < finalNodes; ++node) machine.states[static_cast<std::size_t>(node)].final = 0;
    for (const Piece& piece : pieces) {
        const kit::Machine inner = piece.fst.machine();
        if (inner.states.empty()) continue;
        const auto offset = static_cast<std::int32_t>(machine.states.size());
        for (const kit::State& state : inner.states) {
            kit::State copied{kit::noWeight, state.arcs};
            for (kit::Arc& arc : copied.arcs) arc.target += offset;
            if (state.final != kit::noWeight) copied.arcs.push_back({0, 0, state.final, piece.to});
            machine.states.push_back(std::move(copied));
        }
        machine.states[static_cast<std::size_t>(piece.from)].arcs.push_back(
            {0, 0, 0, offset + static_cast<std::int32_t>(inner.start)});
    }
    return kit::Fst::fromMachine(machine);
}

}  // namespace

Fst unspacedText(const std::vector<Fst>& units, const Fst& digit, float nameWeight, const std::vector<Fst>& afterLetterUnits,
                 const Joining& joining) {
    const Fst letter = chars::asciiLetter();
    const Fst any = kit::closure(kit::anyChar());
    const Fst endsInLetter = any + letter;
    const Fst endsOtherwise = kit::difference(any, endsInLetter);
    const Fst startsWithLetter = letter + any;
    const Fst startsOtherwise = kit::difference(any, startsWithLetter);
    // A plus sign starts a signed number as a minus does ("+100%"), and no more than one.
    const Fst minus = kit::charsOf("-−－+＋");
    const Fst startsWithMinus = minus + any;
    // Nor does one follow a name that ends in a sign: "C++11" is C++ and a number.
    const Fst nameEndsInLetterOrSign = any + (letter | minus);
    const Fst nameEndsOtherwise = kit::difference(any, nameEndsInLetterOrSign);
    const Fst startsOtherThanMinus = kit::difference(any, startsWithMinus);

    // Names: words of anything but white space and digits, apart by runs of white space.
    const Fst quote = kit::accep("\"");
    const Fst words = kit::optimize(kit::plus(kit::difference(chars::notWhiteSpace(), kit::projectInput(digit))));
    const Fst spaceRun = kit::cross(kit::plus(chars::whiteSpace()), kit::accep(" "));
    const Fst dropRun = kit::remove(kit::plus(chars::whiteSpace()));
    const Fst wordEndingInQuote = kit::optimize(kit::compose(words, any + quote));
    const Fst wordEndingOtherwise = kit::optimize(kit::difference(words, wordEndingInQuote));
    const Fst step = (wordEndingOtherwise + spaceRun) | (wordEndingInQuote + dropRun);
    const Fst last = (wordEndingOtherwise + kit::optional(spaceRun)) | (wordEndingInQuote + kit::optional(dropRun));
    const Fst nameRun = (kit::optional(spaceRun) + kit::closure(step) + last) | spaceRun;
    const Fst name = kit::optimize(kit::weighted(tags::nameToken(nameRun), nameWeight));
    const Fst unit = kit::optimize(kit::unionOf(units));
    const Fst unitAfterLetter = afterLetterUnits.empty() ? unit : kit::optimize(kit::unionOf(afterLetterUnits));

    // The kinds of names and units by how they start and end, each writing after its first
    // character.
    const auto kind = [](const Fst& starts, const Fst& ends, const Fst& piece) {
        return kit::optimize(writeAfterFirstChar(kit::compose(kit::compose(starts, ends), piece)));
    };
    const Fst digits = kit::projectInput(digit);
    const Fst endsInDigit = any + digits;
    const Fst endsInOther = kit::difference(endsOtherwise, endsInDigit);
    // Nodes: 0 the start, 1 after a name ending in a letter or a sign, 2 after another name, 3
    // after a unit ending in a letter, 4 after one ending in a digit, 5 after another unit (6, after
    // the joiner of a range, below). Units meet
    // only where the first ends in neither ("10時30分" is two counted numbers): a run of digits
    // or letters is never split. A unit never ends in a letter before a name that starts with one
    // ("5kgs" is no measure), and no minus sign after a name ending in a letter starts a unit
    // ("COVID-19"), nor after a unit ("50%-60%").
    const Fst unitEnds[3] = {endsInLetter, endsInDigit, endsInOther};
    std::vector<Piece> pieces;
    for (int end = 0; end < 2; ++end) {
        const Fst& ends = end == 0 ? nameEndsInLetterOrSign : nameEndsOtherwise;
        const Fst anyName = kind(any, ends, name);
        pieces.push_back({0, 1 + end, anyName});
        pieces.push_back({3, 1 + end, kind(startsOtherwise, ends, name)});  // after a unit ending in a letter
        pieces.push_back({4, 1 + end, anyName});
        pieces.push_back({5, 1 + end, anyName});
    }
    for (int end = 0; end < 3; ++end) {
        const Fst anyUnit = kind(any, unitEnds[end], unit);
        pieces.push_back({0, 3 + end, anyUnit});
        pieces.push_back({1, 3 + end, kind(startsOtherThanMinus, unitEnds[end], unitAfterLetter)});  // after a name ending in a letter
        pieces.push_back({2, 3 + end, anyUnit});
        pieces.push_back({5, 3 + end, kind(startsOtherThanMinus, unitEnds[end], unit)});  // a dash after a unit is no minus
    }
    // 6: after the joiner of a range, where only one of its sides follows.
    if (!joining.sides.empty()) {
        const Fst joiner = kit::optimize(writeAfterFirstChar(joining.joiner));
        for (int from = 3; from < 6; ++from) pieces.push_back({from, 6, joiner});
        const Fst sides = kit::optimize(kit::unionOf(joining.sides));
        for (int end = 0; end < 3; ++end) pieces.push_back({6, 3 + end, kind(any, unitEnds[end], sides)});
    }
    return kit::optimize(network(7, pieces, 6));
}

}  // namespace textnorm::grammars::chunks
