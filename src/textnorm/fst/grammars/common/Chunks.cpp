#include "textnorm/fst/grammars/common/Chunks.hpp"

#include <algorithm>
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

Fst spacedText(const std::vector<Fst>& units, const Fst& punctuation, float fallbackWeight, const Fst& lastUnits) {
    std::vector<Fst> starting;
    starting.reserve(units.size() + 1);
    for (const Fst& unit : units) starting.push_back(kit::writeOnRead(writeAfterFirstChar(kit::optimize(unit))));
    starting.push_back(kit::writeAfterFirstByte(tags::nameToken(kit::plus(kit::weighted(chars::notWhiteSpace(), fallbackWeight)))));
    const Fst unit = kit::optimize(kit::unionOf(starting));
    const Fst mark = kit::optimize(kit::writeAfterFirstByte(punctuation));

    const Fst someUnits = kit::closure(mark) + unit + kit::closure(kit::plus(mark) + unit);
    const Fst chunk = kit::plus(mark) | (someUnits + kit::closure(mark));
    Fst chunks = chunk + kit::closure(chars::dropSpaces() + chunk);
    if (lastUnits.stateCount() > 0) {
        const Fst last = kit::writeOnRead(writeAfterFirstChar(kit::optimize(lastUnits)));
        const Fst lastChunk = (someUnits + kit::plus(mark) + last) | (kit::closure(mark) + last);
        chunks = (chunks + kit::optional(chars::dropSpaces() + lastChunk)) | lastChunk;
    }
    return kit::optimize(chars::dropOptionalSpaces() + kit::optional(chunks) + chars::dropOptionalSpaces());
}

Fst unspacedText(const std::vector<Fst>& units, const Fst& digit, float nameWeight) {
    const Fst letter = chars::asciiLetter();
    const Fst any = kit::closure(kit::anyChar());
    const Fst endsInLetter = any + letter;
    const Fst endsOtherwise = kit::difference(any, endsInLetter);

    const Fst unit = kit::optimize(kit::unionOf(units));
    const Fst letterEnded = kit::optimize(writeAfterFirstChar(kit::compose(endsInLetter, unit)));
    const Fst otherEnded = kit::optimize(writeAfterFirstChar(kit::compose(endsOtherwise, unit)));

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
    const Fst anyName = kit::optimize(kit::writeAfterFirstByte(name));
    const Fst nonLetterName = kit::optimize(kit::writeAfterFirstByte(kit::compose(kit::difference(any, letter + any), name)));

    const Fst pair = (otherEnded + anyName) | (letterEnded + nonLetterName);
    return kit::optimize(kit::optional(anyName) + kit::closure(pair) + kit::optional(otherEnded | letterEnded));
}

}  // namespace textnorm::grammars::chunks
