// The number readings of the English verbalize grammar, and the context every class shares.

#include <array>
#include <string>
#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;

namespace {

// Typographic marks that split from words like ASCII punctuation, and currency and math
// symbols, which the classes read on their own.
constexpr std::string_view extraPunctuation = "“”‘’«»‹›—–…¡¿·•§¶†‡′″„‚€£¥¢₹°±×÷‰。、，！？：；「」『』（）【】";
constexpr std::string_view asciiPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr std::string_view whiteSpace =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
    "\u202F\u205F\u3000";

Fst nonZeroFirst() { return chars::nonZeroDigit() + kit::closure(chars::digit()); }

Fst anyBytes() { return kit::closure(kit::copyByte([](unsigned char) { return true; })); }

// A whole number of one digit up to 3 * (scales.size() + 1) digits, without leading zero, in
// words: the groups of three from the left, each read by `group` and followed by the scale word
// of its place (scales[0] for the second group from the right), groups of "000" left out.
// `leadingGroup` reads 1 to 999 without leading zero; `group` reads "001" to "999".
Fst scaledNumber(const Fst& leadingGroup, const Fst& group, const std::vector<std::string>& scales) {
    const Fst digit = chars::digit();
    const Fst nonZeroGroup = kit::compose(kit::difference(digit + digit + digit, kit::accep("000")), group);
    std::vector<Fst> lengths;
    for (std::size_t k = 0; k <= scales.size(); ++k) {
        Fst number = leadingGroup;
        if (k > 0) number = number + kit::insert(" " + scales[k - 1]);
        for (std::size_t i = k; i-- > 0;) {
            Fst spoken = kit::insert(" ") + nonZeroGroup;
            if (i > 0) spoken = spoken + kit::insert(" " + scales[i - 1]);
            number = number + (spoken | kit::remove("000"));
        }
        lengths.push_back(kit::optimize(number));
    }
    return kit::optimize(kit::unionOf(lengths));
}

NumberReadings readNumbers(const GeneratorContext& context) {
    const Fst digit = chars::digit();
    const Fst nonZero = chars::nonZeroDigit();
    const Fst digitWord = context.table("digits.tsv");
    const Fst unit = kit::compose(nonZero, digitWord);
    const Fst teen = context.table("teens.tsv");
    const Fst tens = context.table("tens.tsv");
    // "10" to "99", and "1" to "99" without leading zero, and "01" to "99".
    const Fst tensAndUnits = kit::optimize(teen | (tens + (kit::remove("0") | (kit::insert(" ") + unit))));
    const Fst upTo99 = kit::optimize(unit | tensAndUnits);
    const Fst twoDigits = kit::optimize((kit::remove("0") + unit) | tensAndUnits);
    const Fst hundreds = unit + kit::insert(" hundred") + (kit::remove("00") | (kit::insert(" ") + twoDigits));
    const Fst leadingGroup = kit::optimize(upTo99 | hundreds);
    const Fst group = kit::optimize((kit::remove("0") + twoDigits) | hundreds);

    std::vector<std::string> scales;
    for (const auto& entry : context.entries("scales.tsv")) scales.push_back(entry.in);

    NumberReadings readings;
    readings.cardinal = kit::optimize(kit::cross("0", "zero") | scaledNumber(leadingGroup, group, scales));
    std::array<std::string, 10> digitWords;
    for (const auto& entry : context.entries("digits.tsv")) {
        if (entry.in.size() == 1 && entry.in[0] >= '0' && entry.in[0] <= '9') digitWords[static_cast<std::size_t>(entry.in[0] - '0')] = entry.out;
    }
    readings.digits = numbers::digitByDigit(digitWords);
    const auto maxDigits = static_cast<int>(3 * (scales.size() + 1));
    const Fst spelledOut = (kit::accep("0") + kit::plus(digit)) | (nonZero + kit::repeat(digit, maxDigits, maxDigits) +
                                                                   kit::closure(digit));
    readings.integer = kit::optimize(readings.cardinal | kit::compose(spelledOut, readings.digits));

    const Fst lastWordOrdinal = kit::optional(anyBytes() + kit::accep(" ")) + context.table("ordinals.tsv");
    readings.ordinal = kit::optimize(kit::compose(readings.cardinal, lastWordOrdinal));

    // Years: 2000 and 2005 as numbers, 1900 as "nineteen hundred", 1905 as "nineteen oh
    // five", 1984 and 2024 in two pairs.
    const Fst pair = kit::compose(nonZero + digit, tensAndUnits);
    const Fst pairNotRound = kit::compose(nonZero + nonZero, tensAndUnits);
    readings.year = kit::optimize(kit::compose(nonZero + kit::accep("000"), readings.cardinal) |
                                 kit::compose(nonZero + kit::accep("00") + nonZero, readings.cardinal) |
                                 (pairNotRound + kit::remove("00") + kit::insert(" hundred")) |
                                 (pairNotRound + kit::remove("0") + kit::insert(" oh ") + unit) |
                                 (pair + kit::insert(" ") + pair));
    readings.twoDigitYear = kit::optimize(kit::cross("00", "oh oh") | (kit::cross("0", "oh ") + unit) | tensAndUnits);
    readings.upTo99 = upTo99;
    readings.twoDigits = twoDigits;
    readings.pluralizeLast =
        kit::optimize(anyBytes() + (kit::cross("y", "ies") | (kit::copyByte([](unsigned char b) { return b != 'y'; }) +
                                                               kit::insert("s"))));
    return readings;
}

}  // namespace

English::English(const GeneratorContext& generatorContext)
    : context(generatorContext), numbers(readNumbers(generatorContext)) {
    digit = chars::digit();
    letter = chars::asciiLetter();
    punctuationChar = kit::charsOf(std::string(asciiPunctuation) + std::string(extraPunctuation));
    wordChar = kit::charsExcept(std::string(whiteSpace) + std::string(asciiPunctuation) + std::string(extraPunctuation) +
                                "0123456789");
    space = chars::dropSpaces();
    optionalSpace = chars::dropOptionalSpaces();
    // Grouped in threes or the Indian way; a number longer than the readings go is read digit
    // by digit, all of it.
    integerDigits = kit::optimize(kit::plus(digit) | numbers::anyGroupedDigits(kit::accep(",")) |
                                  numbers::indianGroupedDigits(kit::accep(",")));
    valueDigits = kit::optimize(kit::projectInput(numbers.cardinal));
    negativeSign = kit::remove("-") | kit::remove("−");
    positiveDigits = nonZeroFirst();
}

Fst cardinalToken(const English& en, const Fst& integerDigits) {
    (void)en;
    return tags::token(tags::group("cardinal", tags::field("integer", integerDigits)));
}

Fst wordToken(const std::string& spoken) { return tags::token(tags::fixedField("name", spoken)); }

Fst readCardinalFields(const English& en) {
    return kit::optional(readNegativeField()) + tags::readField("integer", en.numbers.integer);
}

}  // namespace textnorm::grammars::en
