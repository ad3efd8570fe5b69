// The character classes and number forms every Japanese class reads, and the counter rules.

#include "textnorm/fst/grammars/ja/Japanese.hpp"

#include <algorithm>
#include <map>
#include <set>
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

// The length of the characters that `a` and `b` start with alike, in bytes.
std::size_t sharedStart(std::string_view a, std::string_view b) {
    std::size_t shared = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
        // A character ends where the next byte starts one (not a continuation byte 10xxxxxx).
        if (i + 1 == a.size() || i + 1 == b.size() || (static_cast<unsigned char>(a[i + 1]) & 0xC0U) != 0x80U) shared = i + 1;
    }
    return shared;
}

// The first character of `text` from byte `at` on ("" at its end).
std::string_view charAt(std::string_view text, std::size_t at) {
    std::size_t end = std::min(at + 1, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) ++end;
    return text.substr(at, end - at);
}

// How the sound changes of one number word part from the word as written.
struct Changes {
    std::set<std::string, std::less<>> ways;  // the changed readings up to their first changed character
    bool fromStart = false;                   // one of them changes the word's first character
};

// A rule that reads a number's last word `ending`, then `marked` (the mark and the counter),
// and says `said`: what both start with is copied, the rest of the word dropped as it is read
// and the rest of `said` written as the mark and the counter are read. The rules for a word
// whose sound changes part several ways ("よん": よじ, よにん, よねん) share their way until the
// counter decides, instead of each writing its own form of the word before the counter comes.
Fst droppingRule(std::string_view ending, std::string_view marked, std::string_view said, float cost) {
    const std::size_t shared = sharedStart(ending, said);
    return kit::weighted(kit::accep(ending.substr(0, shared)) + kit::remove(ending.substr(shared)) + kit::cross(marked, said.substr(shared)),
                         cost);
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
    std::map<std::string, Changes, std::less<>> changes;
    for (const auto& entry : context.entries("counters.tsv")) {
        const std::string ending = entry.in.substr(0, entry.in.find('|'));
        const std::size_t shared = sharedStart(ending, entry.out);
        if (ending.empty() || ending == "*" || ending.front() == '=' || shared == ending.size()) continue;
        Changes& change = changes[ending];
        change.ways.insert(entry.out.substr(0, shared) + std::string(charAt(entry.out, shared)));
        change.fromStart = change.fromStart || shared == 0;
    }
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
            // The mark read, the reading is written as the counter is read, so that the counters'
            // rules part by the counter's bytes, not by their readings' first bytes. (After a
            // decimal's mark the same would grow the grammar by a tenth for rare tokens.)
            rules.push_back(kit::weighted(kit::remove(counterMark) + kit::cross(counter, entry.out), cost + 0.005F));
            rules.push_back(kit::weighted(kit::cross(std::string(plainMark) + counter, entry.out), cost));
        } else if (ending.front() == '=') {
            // The number's reading is dropped as it is read and the whole written at the counter,
            // so that all the rules for one number share their way until the counter decides.
            wholeRules.push_back(kit::weighted(kit::remove(ending.substr(1)) + kit::cross(std::string(counterMark) + counter, entry.out),
                                               cost - 0.5F));
        } else {
            // So does a word whose change takes its first character (きゅう: くじ). A change that
            // parts one way only, late in the word (いち: いっ), shares its way as it is written
            // as read; dropping the word there would only grow the grammar.
            const std::string marked = std::string(counterMark) + counter;
            const auto change = changes.find(ending);
            const bool drop = change != changes.end() && (change->second.ways.size() > 1 || change->second.fromStart);
            rules.push_back(drop ? droppingRule(ending, marked, entry.out, cost) : kit::weighted(kit::cross(ending + marked, entry.out), cost));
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
