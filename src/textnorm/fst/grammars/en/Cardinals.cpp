// Cardinals ("-1,234"), ordinals ("21st", "1,000th"), decimals ("3.14", ".5"), fractions ("1/2",
// "3 1/4", "½"), ranges of numbers ("5-10", "1990-1995", "-20..20"), numbers with several dots
// ("1.2.3": one point two point three), chains of numbers ("4-3-3", "978-3-16-148410-0",
// "100-20-3" one hundred dash twenty dash three), ratios ("3:2" three to two, "98.17:1"),
// ratings ("4.5/5" four point five out of five), "24/7", powers of ten ("6.5E-5"), versions
// apart by a slash ("97/2000") and chapter and verse ("Isaiah 30:26").
//
// A number that starts with digits begins with a cardinal token, whatever follows it: a
// decimal's fractional part, a fraction's denominator or a measure's unit come as tokens of
// their own after it. So all readings of a run of digits share one path through the classify
// grammar until the digits end.
//
//   "-1,234"  tokens { cardinal { negative: "true" integer: "1234" } }       minus one thousand …
//   "21st"    tokens { ordinal { integer: "21" } }                             twenty first
//   "3.14"    tokens { cardinal { integer: "3" } } tokens { decimal { fractional_part: "14" } }
//                                                                              three point one four
//   "1/2"     tokens { cardinal { integer: "1" } } tokens { fraction { denominator: "2" singular: "true" } }
//                                                                              one half
//   "3 1/4"   cardinal 3, tokens { name: "and" }, cardinal 1, fraction 4      three and one quarter
//   "½"       tokens { fraction { numerator: "1" denominator: "2" } }          one half

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

namespace {

// Digit strings whose ordinal suffix is "st", "nd" or "rd" (ending in 1, 2, 3 but not 11,
// 12, 13); the others take "th".
Fst endingIn(const English& en, char last) {
    const Fst before = kit::compose(kit::charsExcept("1"), en.digit);
    return kit::accep(std::string(1, last)) | (kit::closure(en.digit) + before + kit::accep(std::string(1, last)));
}

Fst ordinalDigits(const English& en) {
    const Fst st = endingIn(en, '1');
    const Fst nd = endingIn(en, '2');
    const Fst rd = endingIn(en, '3');
    const Fst th = kit::difference(kit::plus(en.digit), st | nd | rd);
    const auto with = [&](const Fst& digits, std::string_view lower, std::string_view upper) {
        return kit::compose(en.integerDigits, kit::compose(digits, en.valueDigits)) + (kit::remove(lower) | kit::remove(upper));
    };
    return kit::optimize(with(st, "st", "ST") | with(nd, "nd", "ND") | with(rd, "rd", "RD") | with(th, "th", "TH"));
}

Fst negativeField(const English& en) { return field("negative", kit::cross(kit::projectInput(en.negativeSign), kit::accep("true"))); }

}  // namespace

Fst numberChain(const English& en, int minGroups) {
    const Fst hyphen = kit::remove("-");
    // Groups of up to three digits without leading zero are read as numbers, and years as years:
    // "4-3-3" four three three, "90-60-90" ninety sixty ninety, "1-2008" one two thousand eight.
    const Fst small = kit::optimize(kit::accep("0") | (kit::charRange(U'1', U'9') + kit::repeat(en.digit, 0, 2)));
    const Fst year = token(group("date", field("year", kit::charRange(U'1', U'2') + kit::repeat(en.digit, 3, 3))));
    const Fst number = cardinalToken(en, small) | year;
    const Fst numbers = number + kit::repeat(hyphen + number, minGroups - 1, minGroups - 1) + kit::closure(hyphen + number);
    // Where one number's words would run on into the next ("40-2" forty two, "100-20" one hundred
    // twenty), the hyphens are said: "100-20-3" one hundred dash twenty dash three.
    const Fst digit = en.digit;
    const Fst nonZero = kit::charRange(U'1', U'9');
    const Fst anyChain = kit::closure(digit | kit::accep("-"));
    const Fst endsInTens = kit::optional(nonZero + kit::optional(digit)) + kit::charRange(U'2', U'9') + kit::accep("0");
    const Fst hundreds = nonZero + kit::accep("00");
    const Fst runOn = (endsInTens + kit::accep("-") + nonZero) | (hundreds + kit::accep("-") + nonZero + kit::optional(digit));
    const Fst runningOn = kit::optional(anyChain + kit::accep("-")) + runOn + kit::optional(kit::accep("-") + anyChain);
    const Fst dashed = number + kit::repeat(hyphen + wordToken("dash") + number, minGroups - 1, minGroups - 1) +
                       kit::closure(hyphen + wordToken("dash") + number);
    const Fst said = kit::compose(kit::difference(anyChain, runningOn), numbers) | kit::compose(runningOn, dashed);
    // Any other chain is a code, read digit by digit like a telephone number: "978-3-16-148410-0".
    const Fst digits = kit::plus(en.digit);
    const Fst apart = kit::cross("-", " ") + digits;
    const Fst code = token(group("telephone", field("number_part", digits + kit::repeat(apart, minGroups - 1, minGroups - 1) +
                                                                        kit::closure(apart))));
    return kit::optimize(said | kit::weighted(code, 0.01F));
}

Fst numbersAroundColon(const English& en) {
    const Fst yearDigits = kit::charRange(U'1', U'2') + en.digit + en.digit + en.digit;
    return (cardinalToken(en, en.integerDigits) | numberChain(en, 2)) + kit::remove(":") + wordToken("colon") +
           (token(group("date", field("year", yearDigits))) | cardinalToken(en, en.integerDigits));
}

namespace {

// Numbers joined by marks that are neither ranges nor fractions, and versions after a word
// that names software.
Fst numbersWithMarks(const English& en) {
    const Fst dash = kit::remove("-") | kit::remove("–");
    const Fst slash = kit::remove("/");
    // Three or more numbers joined by hyphens are no range: a formation, measurements, a code.
    const Fst chain = numberChain(en, 3);
    // "-20..20" minus twenty to twenty.
    const Fst signedInteger = token(group("cardinal", kit::optional(negativeField(en)) + field("integer", en.integerDigits)));
    const Fst dotRange = signedInteger + kit::remove("..") + wordToken("to") + signedInteger;
    // A ratio or a score, "3:2" three to two, "100:1"; a clock time is cheaper where it reads.
    const Fst ratioSide = cardinalToken(en, kit::charRange(U'1', U'9') + kit::repeat(en.digit, 0, 2));
    const Fst ratio = ratioSide + kit::remove(":") + wordToken("to") + ratioSide;
    // A decimal over a number is a rating: "4.5/5" four point five out of five. Over a number no
    // ordinal names, a slash is said: "1/1234567890123456789012" one over one two three ….
    const Fst decimalNumber =
        signedInteger + token(group("decimal", kit::remove(".") + field("fractional_part", kit::plus(en.digit))));
    const Fst rating = decimalNumber + slash + wordToken("out of") + cardinalToken(en, en.integerDigits);
    // A decimal ratio: "98.17:1" ninety eight point one seven to one.
    const Fst decimalRatio = (decimalNumber + kit::remove(":") + wordToken("to") + (decimalNumber | ratioSide)) |
                             (ratioSide + kit::remove(":") + wordToken("to") + decimalNumber);
    // A power of ten keeps its sign: "6.5E-5" six point five times ten to the minus five. A point
    // in the number or a sign in the exponent tells it from a word of hexadecimal digits ("13e1").
    const Fst e = kit::remove("e") | kit::remove("E");
    const Fst tenToThe = wordToken("times ten to the");
    const Fst exponent = token(group("cardinal", kit::optional(negativeField(en)) + field("integer", kit::plus(en.digit))));
    const Fst scientific = (decimalNumber + e + tenToThe + (kit::optional(kit::remove("+")) + exponent)) |
                           (signedInteger + e + tenToThe +
                            ((kit::remove("+") + cardinalToken(en, kit::plus(en.digit))) |
                             token(group("cardinal", negativeField(en) + field("integer", kit::plus(en.digit))))));
    // Two versions or years apart by a slash, one of them a year, are no fraction: "Office
    // 97/2000" ninety seven slash two thousand.
    const Fst yearNumber = kit::charRange(U'1', U'2') + kit::repeat(en.digit, 3, 3);
    const Fst versionNumber = kit::repeat(en.digit, 2, 2) | yearNumber;
    const Fst versionsApart =
        kit::compose((yearNumber + kit::accep("/") + versionNumber) | (versionNumber + kit::accep("/") + yearNumber),
                     cardinalToken(en, en.positiveDigits) + slash + wordToken("slash") + cardinalToken(en, en.positiveDigits));
    // Chapter and verse after a book: "Isaiah 30:26" Isaiah thirty twenty six, "John 3:16-18",
    // "1 Corinthians 13:4" first Corinthians thirteen four, "Genesis 1:1–2:3".
    std::vector<Fst> books;
    for (const auto& entry : en.context.entries("scripture_books.tsv")) books.push_back(kit::accep(entry.in));
    const Fst bookNumber = token(group("ordinal", field("integer", kit::charRange(U'1', U'3')))) + en.space;
    const Fst chapterOrVerse = cardinalToken(en, en.positiveDigits);
    const Fst chapterAndVerse = chapterOrVerse + kit::remove(":") + chapterOrVerse;
    const Fst to = (kit::remove("-") | kit::remove("–")) + wordToken("to");
    const Fst passage = kit::optional(bookNumber) + nameToken(kit::unionOf(books)) + en.space + chapterAndVerse +
                        kit::optional(to + (chapterAndVerse | chapterOrVerse));
    const Fst over = signedInteger + slash + wordToken("over") + cardinalToken(en, en.integerDigits);
    // A range from or to a decimal: "1.5-2" one point five to two, "1003.2-1992".
    const Fst decimalRange = (decimalNumber + dash + wordToken("to") + (signedInteger | decimalNumber)) |
                             (signedInteger + dash + wordToken("to") + decimalNumber);
    // A version after a word that names software: "Linux 4.14" Linux four point fourteen,
    // "glibc 2.3.4"; digits after a leading zero one by one ("2.05" two point zero five).
    std::vector<Fst> cues;
    for (const auto& entry : en.context.entries("version_cues.tsv")) cues.push_back(kit::accep(entry.in));
    const Fst part = cardinalToken(en, en.positiveDigits) | cardinalToken(en, kit::accep("0")) |
                     token(group("telephone", field("number_part", kit::accep("0") + kit::plus(en.digit))));
    const Fst version = nameToken(kit::unionOf(cues)) + en.space + cardinalToken(en, en.positiveDigits | kit::accep("0")) +
                        kit::plus(kit::remove(".") + wordToken("point") + part);
    // After a word that names software two numbers apart by a slash are versions: "Windows 95/98".
    const Fst cuedVersions = nameToken(kit::unionOf(cues)) + en.space + cardinalToken(en, en.positiveDigits) + slash +
                             wordToken("slash") + cardinalToken(en, en.positiveDigits);
    // Round the clock.
    const Fst allWeek = kit::remove("24/7") + wordToken("twenty four seven");
    const Fst colon = numbersAroundColon(en);
    // A number and a plus sign after it: "2.2+" two point two plus, "18+".
    const Fst orMore = (signedInteger | decimalNumber) + kit::remove("+") + wordToken("plus");
    return kit::unionOf({
        kit::weighted(chain, Weights::number + 0.05F),
        kit::weighted(dotRange | ratio | rating | decimalRange | decimalRatio | scientific, Weights::number),
        kit::weighted(versionsApart, Weights::number - 0.05F),
        kit::weighted(passage, Weights::phrase),
        kit::weighted(over | colon | numberChain(en, 2), Weights::number + 0.1F),
        kit::weighted(orMore, Weights::number),
        kit::weighted(allWeek, Weights::specific),
        kit::weighted(version | cuedVersions, Weights::phrase),
    });
}

}  // namespace

NumberTokens numberTokens(const English& en) {
    const Fst one = kit::accep("1");
    const Fst notOne = kit::compose(kit::difference(en.integerDigits, one), en.integerDigits);
    const Fst plainOne = token(group("cardinal", field("integer", one)));
    const Fst signedAny = token(group("cardinal", kit::optional(negativeField(en)) + field("integer", en.integerDigits)));
    const Fst signedNotOne = token(group("cardinal", kit::optional(negativeField(en)) + field("integer", notOne)));
    const Fst decimalTail = token(group("decimal", kit::remove(".") + field("fractional_part", kit::plus(en.digit))));
    const Fst slash = kit::remove("/") | kit::remove("⁄");
    // Only denominators the ordinals name: a longer one is a number of its own after the slash.
    // "1/8th": an ordinal suffix after the denominator says nothing more.
    const Fst suffix = kit::remove("th") | kit::remove("st") | kit::remove("nd") | kit::remove("rd");
    const Fst denominator = field("denominator", kit::difference(en.valueDigits, kit::accep("0"))) + kit::optional(suffix);
    const Fst minusOne = token(group("cardinal", negativeField(en) + field("integer", one)));
    const Fst fraction = ((plainOne | minusOne) + slash + token(group("fraction", denominator + fixedField("singular", "true")))) |
                         (signedNotOne + slash + token(group("fraction", denominator)));

    std::vector<Fst> vulgar;
    for (const auto& entry : en.context.entries("fractions.tsv")) {
        const std::size_t at = entry.out.find('/');
        vulgar.push_back(kit::remove(entry.in) + fixedField("numerator", entry.out.substr(0, at)) +
                         fixedField("denominator", entry.out.substr(at + 1)));
    }
    const Fst vulgarToken = token(group("fraction", kit::unionOf(vulgar)));
    const Fst whole = signedAny + kit::optional(en.space) + wordToken("and");

    const Fst others = signedNotOne | (signedAny + decimalTail) | decimalTail | fraction |
                       (signedAny + en.space + wordToken("and") + fraction) | vulgarToken | (whole + vulgarToken);
    // A plus sign is said: "+5" plus five.
    const Fst plus = kit::remove("+") + wordToken("plus");
    NumberTokens tokens;
    tokens.exactlyOne = kit::optimize(plainOne | (plus + plainOne) | minusOne);
    tokens.notOne = kit::optimize(others | (plus + others));
    return tokens;
}

Fst readDecimalFields(const English& en) {
    return kit::optional(readNegativeField()) + kit::optional(readField("integer_part", en.numbers.integer) + kit::insert(" ")) +
           kit::insert("point ") + readField("fractional_part", en.numbers.digits);
}

Fst readNegativeField() { return readField("negative", kit::cross("true", "minus ")); }

ClassGrammar cardinals(const English& en) {
    const NumberTokens numbers = numberTokens(en);
    const Fst ordinal = token(group("ordinal", field("integer", ordinalDigits(en))));
    const Fst dash = kit::remove("-") | kit::remove("–");
    // A number of four or more digits and one of a single digit are no range but a name and its
    // part ("ISO 8859-1"): read as a chain of two.
    const Fst longNumber = kit::compose(en.integerDigits, kit::repeat(en.digit, 4, 4) + kit::closure(en.digit));
    const Fst rangeEnds =
        kit::difference(en.integerDigits + kit::accep("-") + en.integerDigits, longNumber + kit::accep("-") + en.digit);
    const Fst number = cardinalToken(en, en.integerDigits);
    const Fst range = kit::compose(rangeEnds, number + kit::remove("-") + wordToken("to") + number) |
                      (number + kit::remove("–") + wordToken("to") + number);
    const Fst yearDigits = (kit::accep("1") | kit::accep("2")) + en.digit + en.digit + en.digit;
    const Fst year = token(group("date", field("year", yearDigits)));
    const Fst yearRange = year + dash + wordToken("to") + year;
    const Fst ordinalRange = ordinal + dash + wordToken("to") + ordinal;
    // Numbers with two or more dots, such as versions: "1.2.3" one point two point three.
    const Fst dotted = cardinalToken(en, kit::plus(en.digit)) +
                       kit::repeat(kit::remove(".") + wordToken("point") + cardinalToken(en, kit::plus(en.digit)), 2, 2) +
                       kit::closure(kit::remove(".") + wordToken("point") + cardinalToken(en, kit::plus(en.digit)));

    // Verbalize.
    const Fst halfOrQuarter = kit::accep("2") | kit::accep("4");
    const Fst otherDenominator = kit::difference(kit::plus(en.digit), halfOrQuarter);
    const Fst singular = kit::cross("2", "half") | kit::cross("4", "quarter") | kit::compose(otherDenominator, en.numbers.ordinal);
    const Fst plural = kit::cross("2", "halves") | kit::cross("4", "quarters") |
                       kit::compose(kit::compose(otherDenominator, en.numbers.ordinal), en.numbers.pluralizeLast);
    const Fst notOne = kit::difference(kit::plus(en.digit), kit::accep("1"));
    const Fst fraction = (readField("denominator", singular) + readFixedField("singular", "true")) | readField("denominator", plural) |
                         (readField("numerator", kit::cross("1", "one")) + kit::insert(" ") + readField("denominator", singular)) |
                         (readField("numerator", kit::compose(notOne, en.numbers.integer)) + kit::insert(" ") +
                          readField("denominator", plural));

    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(numbers.exactlyOne | numbers.notOne, Weights::number),
        kit::weighted(ordinal | ordinalRange, Weights::specific),
        kit::weighted(range, Weights::number),
        kit::weighted(yearRange, Weights::number - 0.05F),
        kit::weighted(dotted, Weights::number),
        numbersWithMarks(en),
    });
    grammar.verbalize = kit::unionOf({
        readToken(readGroup("cardinal", readCardinalFields(en))),
        readToken(readGroup("ordinal", readField("integer", en.numbers.ordinal))),
        readToken(readGroup("decimal", readDecimalFields(en))),
        readToken(readGroup("fraction", fraction)),
    });
    return grammar;
}

}  // namespace textnorm::grammars::en
