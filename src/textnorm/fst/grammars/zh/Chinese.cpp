// The character classes and number forms every Chinese class reads, and the tables of measure
// words and units.

#include "textnorm/fst/grammars/zh/Chinese.hpp"

#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;

namespace {

// The written side of a table, copied; longer entries slightly cheaper, so that the longest
// unit wins ("km/h" over "km").
Fst writtenSide(const std::vector<kit::MapEntry>& entries) {
    std::vector<Fst> written;
    for (const auto& entry : entries) {
        written.push_back(kit::weighted(kit::accep(entry.in), -0.001F * static_cast<float>(entry.in.size())));
    }
    return kit::optimize(kit::unionOf(written));
}

}  // namespace

Chinese::Chinese(const GeneratorContext& context) : context(context), numbers(readNumbers(context)) {
    digit = kit::optimize(chars::digit() | chars::asciiDigitFrom(U'\uFF10'));
    nonZeroDigit = kit::optimize(kit::compose(digit, chars::nonZeroDigit()));
    const Fst triple = kit::repeat(digit, 3, 3);
    const Fst grouped = kit::repeat(digit, 1, 3) + kit::plus((kit::remove(",") | kit::remove("，")) + triple);
    integerDigits = kit::optimize(kit::plus(digit) | grouped);
    negativeSign = kit::optimize(kit::remove("-") | kit::remove("−") | kit::remove("－"));
    plusSign = kit::optimize(kit::remove("+") | kit::remove("＋"));
    point = kit::optimize(kit::remove(".") | kit::remove("．"));

    measureWords = writtenSide(context.entries("measure_words.tsv"));
    const auto unitEntries = context.entries("units.tsv");
    units = writtenSide(unitEntries);
    unitWords = kit::optimize(kit::stringMap(unitEntries));
    const auto plainEntries = context.entries("plain_units.tsv");
    plainUnits = writtenSide(plainEntries);
    plainUnitWords = kit::optimize(kit::stringMap(plainEntries));
}

Fst Chinese::anyWidth(const Fst& ascii) const { return kit::optimize(kit::compose(kit::closure(digit), ascii)); }

}  // namespace textnorm::grammars::zh
