#pragma once
// Numbers in any language's grammars: written integers read into plain digits (classify side)
// and plain digits spelled out in words (verbalize side).
//
// Spelling goes by groups of three digits, highest first. A language says in one function what
// each group writes, knowing its place and its neighbours («ein» + «tausend», «eine Million »,
// «mil» of «dos mil millones»); spelledGroups builds the transducer that reads the digits and
// writes the groups' words. A group may end its words with a space where more words follow
// («zwei Millionen »): the normalization driver collapses runs of spaces, and a space left at
// the end of the number is dropped.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::numbers {

using grammarkit::Fst;

// One group of three digits of a number.
struct Group {
    int magnitude = 0;             // 0 for the last three digits, 1 for the thousands, 2 for the millions…
    int value = 0;                 // 0 to 999
    bool previousNonZero = false;  // the group just above is not 000 (false for the highest group)
    bool higherNonZero = false;    // some group above is not 000
    bool lowerNonZero = false;     // some group below is not 000
};
using GroupWords = std::function<std::string(const Group&)>;

// Reads 1 to 3 * `groups` digits without a leading zero and writes the words `words` gives for
// its groups, highest first, joined without anything in between.
Fst spelledGroups(int groups, const GroupWords& words);

// The digits of an integer as written without separators, copied: "0", or 1 to `maxDigits`
// digits without a leading zero.
Fst integerDigits(int maxDigits);
// An integer written with separators between groups of three digits («1.234.567»): 1 to 3
// digits without a leading zero, then 1 to `maxGroups` - 1 groups of three, each after a
// separator that `separator` reads. Writes the digits alone.
Fst groupedDigits(const Fst& separator, int maxGroups);
// The same with any number of groups, at least two: a grouped number too long to read as one
// is still one number, read digit by digit, never a value with digits left over.
Fst anyGroupedDigits(const Fst& separator);
// An integer grouped the Indian way («1,00,000», «12,34,567»): 1 or 2 digits, then pairs, then
// the last three, each after a separator. Writes the digits alone.
Fst indianGroupedDigits(const Fst& separator);
// Any run of `minDigits` or more digits, each written as its name from `names`, the names
// joined by one space.
Fst digitByDigit(const std::array<std::string, 10>& names, int minDigits = 1);
// How numbers below 10 are written in numberRange: «5», «5» or «05», or «05».
enum class Padding { none, optional, required };
// A number from `first` to `last` (0 <= first <= last <= 999) as written, with a leading zero
// below 10 as `padding` says, read into the number without it («05» gives «5»).
Fst numberRange(int first, int last, Padding padding = Padding::none);

// A number times a power of ten as written, «6.5E-5», «1e+10»: the number's tokens (`integer`
// or `decimal`), the tokens `before` writes, the exponent's tokens and those `after` writes.
// `exponent` reads a signed or unsigned run of digits and `signedExponent` a signed one: a point
// in the number or a sign in the exponent tells it from a word of hexadecimal digits («13e1»).
Fst powerOfTen(const Fst& integer, const Fst& decimal, const Fst& exponent, const Fst& signedExponent, const Fst& before,
               const Fst& after);

}  // namespace textnorm::grammars::numbers
