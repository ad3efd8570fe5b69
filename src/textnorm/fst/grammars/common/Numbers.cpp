/*
 * Builds the transducers that read written integers into plain digits and those that spell digits
 * in words. Spelling works on groups of three digits: for each length, a highest group is joined
 * to what can follow it, split by whether the lower groups are all zero, because a group's words
 * may depend on that. The lengths are then united and composed with a filter that trims the end.
 */
#include "textnorm/fst/grammars/common/Numbers.hpp"

#include <map>
#include <tuple>
#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"

namespace textnorm::grammars::numbers {

namespace kit = grammarkit;

namespace {

std::string threeDigits(int value) {
    // Fills with leading zeros, so 7 becomes "007" and 42 becomes "042"; this holds for 0 to 999.
    const char digits[] = {static_cast<char>('0' + value / 100), static_cast<char>('0' + value / 10 % 10),
                           static_cast<char>('0' + value % 10)};
    return std::string(digits, 3);
}

// Builds the transducers of the groups below the highest one. A state of the construction is
// (groups left, previous group non-zero, some higher group non-zero); each is built once.
class GroupSpeller {
public:
    explicit GroupSpeller(const GroupWords& words) : words_(words) {}

    // The highest group (1 to 3 digits, value 1 to 999) with `below` groups after it.
    Fst number(int below) {
        // A group's words are written before the lower digits are read, so the two outcomes need
        // separate paths: 2000000 takes this table followed by zeros, 2000001 the one built with
        // lowerNonZero set.
        const Fst last = groupMap(Group{below, 0, false, false, false}, false);
        if (below == 0) return last;
        return kit::optimize(kit::unionOf({last + allZero(below, true, true),
                                           groupMap(Group{below, 0, false, false, true}, false) +
                                               someNonZero(below, true, true)}));
    }

private:
    using Key = std::tuple<int, bool, bool>;

    // Values 1 to 999 of one place, as three digits or without leading zeros. Languages write
    // the same words in many places, so equal tables are built once.
    Fst groupMap(Group group, bool threeDigitForm) {
        std::vector<kit::MapEntry> entries;
        // The key is the form of the digits followed by all 999 outputs. The first character keeps
        // "7" and "007" apart, since tables with the same words still read different input.
        std::string key(threeDigitForm ? "3" : "1");
        for (int value = 1; value <= 999; ++value) {
            group.value = value;
            entries.push_back({threeDigitForm ? threeDigits(value) : std::to_string(value), words_(group)});
            key.append(entries.back().out).push_back('\n');
        }
        if (const auto found = maps_.find(key); found != maps_.end()) return found->second;
        const Fst built = kit::stringMap(entries);
        maps_.emplace(std::move(key), built);
        return built;
    }

    // `count` groups, all 000.
    Fst allZero(int count, bool previous, bool higher) {
        if (count == 0) return kit::accep("");
        const Key key{count, previous, higher};
        if (const auto found = zeros_.find(key); found != zeros_.end()) return found->second;
        const Group group{count - 1, 0, previous, higher, false};
        // A 000 group still asks for words, since a language may need some there: in 2000000000
        // the millions are 000, yet Spanish says «millones». After it, previous is false while
        // higher stays as it was.
        const Fst built = kit::optimize(kit::cross("000", words_(group)) + allZero(count - 1, false, higher));
        zeros_.emplace(key, built);
        return built;
    }

    // `count` groups, not all 000.
    Fst someNonZero(int count, bool previous, bool higher) {
        // The count must be at least 1; number and the recursion below both see to that.
        const Key key{count, previous, higher};
        if (const auto found = nonZeros_.find(key); found != nonZeros_.end()) return found->second;
        const int magnitude = count - 1;
        Fst built = groupMap(Group{magnitude, 0, previous, higher, false}, true) + allZero(magnitude, true, true);
        if (magnitude > 0) {
            // With the first case, these split the input without overlap: this group non-zero and
            // the rest zero, both non-zero, or this group 000 and the rest not. For 1005000, the
            // thousands 005 take the first case and the last group goes through allZero. With one
            // group left only the first case exists, which ends the recursion.
            built = kit::unionOf({built, groupMap(Group{magnitude, 0, previous, higher, true}, true) +
                                             someNonZero(magnitude, true, true),
                                  kit::cross("000", words_(Group{magnitude, 0, previous, higher, true})) +
                                      someNonZero(magnitude, false, higher)});
        }
        built = kit::optimize(built);
        nonZeros_.emplace(key, built);
        return built;
    }

    // Held by reference, so the function must outlive the speller.
    const GroupWords& words_;
    std::map<Key, Fst> zeros_;
    std::map<Key, Fst> nonZeros_;
    std::map<std::string, Fst> maps_;
};

}  // namespace

Fst spelledGroups(int groups, const GroupWords& words) {
    GroupSpeller speller(words);
    std::vector<Fst> lengths;
    // One speller serves all lengths, so the tails built for a shorter number are reused in the
    // longer ones.
    for (int below = 0; below < groups; ++below) lengths.push_back(speller.number(below));
    // No space is left after the last words («zwei Millionen»), where a quotation mark may follow.
    const Fst anyByte = kit::copyByte([](unsigned char) { return true; });
    const Fst notSpace = kit::copyByte([](unsigned char b) { return b != ' '; });
    // Passes text that is empty or ends in something other than a space, then drops at most one
    // space. Words that leave two spaces at the end of a number would match nothing, and that
    // number would have no reading.
    const Fst trimmed = kit::optional(kit::closure(anyByte) + notSpace) + kit::optional(kit::remove(" "));
    return kit::optimize(kit::compose(kit::unionOf(lengths), trimmed));
}

Fst integerDigits(int maxDigits) {
    // The lead digit counts towards the limit: with 3, «0», «7» and «999» are read, but not «07»
    // or «1000».
    return kit::optimize(kit::accep("0") | (chars::nonZeroDigit() + kit::repeat(chars::digit(), 0, maxDigits - 1)));
}

Fst groupedDigits(const Fst& separator, int maxGroups) {
    const Fst lead = chars::nonZeroDigit() + kit::repeat(chars::digit(), 0, 2);
    const Fst group = kit::remove(separator) + kit::repeat(chars::digit(), 3, 3);
    // The lead is one of the groups, hence the minus 1, and at least one separator is needed: with
    // 3, «1.234» and «999.999.999» are read, but not «1234».
    return kit::optimize(lead + kit::repeat(group, 1, maxGroups - 1));
}

Fst anyGroupedDigits(const Fst& separator) {
    const Fst lead = chars::nonZeroDigit() + kit::repeat(chars::digit(), 0, 2);
    return kit::optimize(lead + kit::plus(kit::remove(separator) + kit::repeat(chars::digit(), 3, 3)));
}

Fst indianGroupedDigits(const Fst& separator) {
    const Fst lead = chars::nonZeroDigit() + kit::optional(chars::digit());
    const Fst pair = kit::remove(separator) + chars::digit() + chars::digit();
    // At least one pair is required, so «1,00,000» is read as 1, 00 and 000, while «1,000» is not
    // taken here.
    return kit::optimize(lead + kit::plus(pair) + kit::remove(separator) + kit::repeat(chars::digit(), 3, 3));
}

Fst digitByDigit(const std::array<std::string, 10>& names, int minDigits) {
    std::vector<kit::MapEntry> entries;
    for (int d = 0; d < 10; ++d) entries.push_back({std::string(1, static_cast<char>('0' + d)), names[static_cast<std::size_t>(d)]});
    const Fst digit = kit::stringMap(entries);
    const Fst spaced = kit::insert(" ") + digit;
    // The first digit has no space before it, the next minDigits - 1 are compulsory and the rest
    // are free; minDigits must therefore be at least 1.
    return kit::optimize(digit + kit::repeat(spaced, minDigits - 1, minDigits - 1) + kit::closure(spaced));
}

Fst numberRange(int first, int last, Padding padding) {
    std::vector<kit::MapEntry> entries;
    for (int value = first; value <= last; ++value) {
        const std::string plain = std::to_string(value);
        // Below 10, a value can get two entries: with optional padding both «5» and «05» give "5",
        // with required only «05». From 10 up the padding makes no difference.
        if (value >= 10 || padding != Padding::required) entries.push_back({plain, plain});
        if (value < 10 && padding != Padding::none) entries.push_back({"0" + plain, plain});
    }
    return kit::stringMap(entries);
}

Fst powerOfTen(const Fst& integer, const Fst& decimal, const Fst& exponent, const Fst& signedExponent, const Fst& before,
               const Fst& after) {
    const Fst e = kit::remove("e") | kit::remove("E");
    // A decimal may take an unsigned exponent, as in «6.5E5», but an integer needs the sign, as in
    // «1e+10».
    return (decimal + e + before + exponent + after) | (integer + e + before + signedExponent + after);
}

}  // namespace textnorm::grammars::numbers
