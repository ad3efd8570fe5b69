// The character classes and number forms every Japanese class reads, and the counter rules.

#include "textnorm/fst/grammars/ja/Japanese.hpp"

#include <stdexcept>
#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;

namespace {

// A number written with 万, 億 and 兆 between groups of up to four digits ("3億5000万", "5万"),
// as its digits: the groups below the first padded to four, missing ones as "0000".
Fst scaledNumber(const Fst& digit, const Fst& nonZeroDigit) {
    const Fst padded = kit::unionOf({
        kit::insert("000") + digit,
        kit::insert("00") + kit::repeat(digit, 2, 2),
        kit::insert("0") + kit::repeat(digit, 3, 3),
        kit::repeat(digit, 4, 4),
    });
    const Fst first = nonZeroDigit + kit::repeat(digit, 0, 3);
    const auto scale = [](const char* written) { return kit::weighted(kit::remove(written), Weights::readOn); };
    const auto lower = [&](const char* written) { return (padded + scale(written)) | kit::insert("0000"); };
    const Fst last = padded | kit::insert("0000");
    return kit::unionOf({
        first + scale("万") + last,
        first + scale("億") + lower("万") + last,
        first + scale("兆") + lower("億") + lower("万") + last,
    });
}

}  // namespace

Japanese::Japanese(const GeneratorContext& context) : context(context), numbers(readNumbers(context)) {
    digit = kit::optimize(chars::digit() | chars::asciiDigitFrom(U'\uFF10'));
    nonZeroDigit = kit::optimize(kit::compose(digit, chars::nonZeroDigit()));
    const Fst comma = kit::remove(",");
    const Fst triple = kit::repeat(digit, 3, 3);
    const Fst grouped = kit::repeat(digit, 1, 3) + kit::plus(comma + triple);
    wholeDigits = kit::optimize(kit::plus(digit) | grouped);
    integerDigits = kit::optimize(wholeDigits | scaledNumber(digit, nonZeroDigit));
    negativeSign = kit::optimize(kit::remove("-") | kit::remove("−") | kit::remove("－"));
    plusSign = kit::optimize(kit::remove("+") | kit::remove("＋"));

    std::vector<Fst> counterWords;
    std::vector<Fst> rules;
    std::vector<Fst> wholeRules;
    for (const auto& entry : context.entries("counters.tsv")) {
        const std::size_t bar = entry.in.find('|');
        if (bar == std::string::npos) throw std::runtime_error("counters.tsv: no '|' in \"" + entry.in + "\"");
        const std::string ending = entry.in.substr(0, bar);
        const std::string counter = entry.in.substr(bar + 1);
        // A counter's rules cost one each, so that readings with fewer counters win ("$0.25"
        // as cents alone); each byte of the counter makes them cheaper, by more than a rule for
        // an ending gains over "*", so that the longest counter wins (時間 as one, not 時 and 間).
        const float cost = 1.0F - 0.01F * static_cast<float>(counter.size());
        if (ending == "*") {
            counterWords.push_back(kit::weighted(kit::accep(counter), -0.001F * static_cast<float>(counter.size())));
            rules.push_back(kit::weighted(kit::cross(std::string(counterMark) + counter, entry.out), cost + 0.005F));
            rules.push_back(kit::weighted(kit::cross(std::string(plainMark) + counter, entry.out), cost));
        } else if (ending.front() == '=') {
            // The number's reading is dropped as it is read and the whole written at the counter,
            // so that all the rules for one number share their way until the counter decides.
            wholeRules.push_back(kit::weighted(kit::remove(ending.substr(1)) + kit::cross(std::string(counterMark) + counter, entry.out),
                                               cost - 0.5F));
        } else {
            rules.push_back(kit::weighted(kit::cross(ending + std::string(counterMark) + counter, entry.out), cost));
        }
    }
    counters = kit::optimize(kit::unionOf(counterWords));
    // A reading is copied up to its mark; the ending rule for its last word, or the counter's
    // "*" rule, reads the mark and the counter. A rule for a whole number reads all of it.
    const Fst copy = kit::closure(kit::anyChar());
    const Fst segment = kit::unionOf(wholeRules) | (copy + kit::unionOf(rules));
    counterRules = kit::optimize(kit::closure(segment) + copy);
}

Fst Japanese::anyWidth(const Fst& ascii) const { return kit::optimize(kit::compose(kit::closure(digit), ascii)); }

}  // namespace textnorm::grammars::ja
