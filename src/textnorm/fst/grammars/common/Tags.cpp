/*
 * Builds the transducers for the tagged token text: one set writes tokens, groups and fields
 * around what a value writes, the read set removes that wrapping and passes the values through.
 * Each written part ends in a space, so parts join by plain concatenation.
 */
#include "textnorm/fst/grammars/common/Tags.hpp"

#include <string>
#include <vector>

namespace textnorm::grammars::tags {

namespace kit = grammarkit;

namespace {

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string out(a);
    out.append(b).append(c);
    return out;
}

template <std::size_t size>
Fst anyOf(const std::array<std::string_view, size>& marks) {
    std::vector<Fst> accepted;
    for (const std::string_view mark : marks) accepted.push_back(kit::accep(mark));
    return kit::optimize(kit::unionOf(accepted));
}

}  // namespace

// Both strings must stay equal to tokenStart and tokenEnd in Sentence.cpp: Entrances throws on
// another opening, and leavingLastTokenOpen removes exactly this ending.
Fst token(const Fst& content) { return kit::insert("tokens { ") + content + kit::insert("} "); }

Fst group(std::string_view name, const Fst& fields) {
    return kit::insert(joined(name, " { ")) + fields + kit::insert("} ");
}

Fst field(std::string_view name, const Fst& value) {
    return kit::insert(joined(name, ": \"")) + value + kit::insert("\" ");
}

// Reads one sign, drops it and writes negative: "true" in its place.
Fst negativeSign() { return kit::remove(kit::charsOf("-−")) + field("negative", kit::insert("true")); }

Fst fixedField(std::string_view name, std::string_view text) {
    return kit::insert(joined(name, ": \"", text) + "\" ");
}

Fst preserveOrder() { return kit::insert("preserve_order: true "); }

Fst nameToken(const Fst& value) { return token(field("name", value)); }

// The spacing differs from what token writes: a space comes before the word tokens, and the
// brace's own space follows the one readField takes, as in « tokens { name: "x"  } ».
Fst readToken(const Fst& content) {
    // Quotation marks, several stacked («¿ after «), or a mark set apart by a no-break space.
    const Fst opening = kit::plus(anyOf(openingQuotes)) | anyOf(spacedOpenings);
    const Fst closing = kit::plus(anyOf(closingQuotes)) | anyOf(spacedClosings);
    return kit::remove(" tokens { ") + kit::optional(readField("open", opening)) + content +
           kit::optional(readField("close", closing)) + kit::remove(" } ");
}

Fst readGroup(std::string_view name, const Fst& fields) {
    return kit::remove(joined(" ", name, " { ")) + fields + kit::remove(" } ");
}

Fst readField(std::string_view name, const Fst& value) {
    return kit::remove(joined(name, ": \"")) + value + kit::remove("\" ");
}

Fst readFixedField(std::string_view name, std::string_view text) {
    return kit::remove(joined(name, ": \"", text) + "\" ");
}

Fst readPreserveOrder() { return kit::remove("preserve_order: true "); }

// One or more bytes without a quote followed by a space, since that pair ends a field: 5"x is
// accepted, 5" x is not. Built once and shared by later calls.
Fst fieldText() {
    static const Fst text = [] {
        const Fst anyByte = kit::copyByte([](unsigned char) { return true; });
        return kit::optimize(kit::difference(kit::plus(anyByte), kit::closure(anyByte) + kit::accep("\" ") + kit::closure(anyByte)));
    }();
    return text;
}

Fst readNameToken() { return readToken(readField("name", fieldText())); }

}  // namespace textnorm::grammars::tags
