#include "textnorm/fst/grammars/common/Classes.hpp"

#include <algorithm>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Sentence.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::classes {

namespace kit = grammarkit;

// ---- Numbers ----

Fst groupSeparator() { return kit::charsOf(". \u202F\u00A0\u2009"); }

Fst writtenInteger() {
    static const Fst integer = kit::optimize(numbers::integerDigits(maxDigits) |
                                             numbers::groupedDigits(groupSeparator(), maxDigits / 3));
    return integer;
}

Fst numberField(const Fst& digits) { return tags::field("number", digits); }

Fst cardinalFields() { return kit::optimize(kit::optional(tags::negativeSign()) + numberField(writtenInteger())); }

std::vector<Fst> cardinalPieces() {
    const Fst integer = tags::token(numberField(writtenInteger()));
    const Fst negative = tags::token(tags::negativeSign() + numberField(writtenInteger()));
    return {integer, negative, digitRun()};
}

Fst digitRun() {
    const Fst digits = kit::plus(chars::digit()) | numbers::anyGroupedDigits(groupSeparator());
    return kit::weighted(
        tags::token(kit::optional(tags::negativeSign()) + numberField(digits) + tags::fixedField("spelled", "true")), 0.5F);
}

Fst commaDecimalFields(std::string_view group, const Fst& more) {
    return kit::optimize(kit::optional(tags::negativeSign()) + numberField(writtenInteger()) + kit::remove(",") +
                         tags::group(group, tags::field("fractional_part", kit::plus(chars::digit())) + more));
}

Fst pointDecimalFields(std::string_view group, const Fst& more) {
    // A point before anything but three digits (a thousands group), which may follow a zero.
    const Fst fraction = kit::optimize(kit::difference(kit::plus(chars::digit()), kit::repeat(chars::digit(), 3, 3)));
    const auto after = [&](const Fst& digits) {
        return kit::remove(".") + tags::group(group, tags::fixedField("point", "true") + tags::field("fractional_part", digits) + more);
    };
    const Fst integer = numberField(kit::difference(numbers::integerDigits(maxDigits), kit::accep("0"))) + after(fraction);
    const Fst zero = numberField(kit::accep("0")) + after(kit::plus(chars::digit()));
    return kit::optional(tags::negativeSign()) + (integer | zero);
}

Fst readPointFraction(std::string_view point, const Fst& digitWords) {
    return tags::readFixedField("point", "true") + kit::insert(" " + std::string(point) + " ") +
           tags::readField("fractional_part", digitWords);
}

Fst hoursDigits() { return kit::projectInput(numbers::numberRange(0, 24, numbers::Padding::optional)); }

Fst minutesField() { return tags::field("minutes", kit::projectInput(numbers::numberRange(0, 59, numbers::Padding::required))); }

Fst secondsField() { return tags::field("seconds", kit::projectInput(numbers::numberRange(0, 59, numbers::Padding::required))); }

Fst paddedToPlain(int last) { return numbers::numberRange(0, last, numbers::Padding::required); }

Fst monthFirstDateFields(const GeneratorContext& context, const Fst& afterDay) {
    std::vector<Fst> months;
    for (const kit::MapEntry& month : context.entries("months.tsv")) {
        const Fst written = kit::accep(month.in) | (month.in.size() == 1 ? kit::accep("0" + month.in) : Fst());
        months.push_back(kit::remove(written) + kit::remove("/") + tags::field("day", kit::projectInput(numbers::numberRange(13, 31))) +
                         afterDay + tags::fixedField("month", month.out));
    }
    const Fst year = tags::field("year", kit::repeat(chars::digit(), 2, 2) | (kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3)));
    return kit::optimize(kit::unionOf(months) + kit::remove("/") + year);
}

Fst isoDateFields(const GeneratorContext& context, const Fst& afterDay) {
    using numbers::Padding;
    const Fst month = tags::field("month", kit::compose(numbers::numberRange(1, 12, Padding::required), context.table("months.tsv")));
    const Fst day = tags::field("day", numbers::numberRange(1, 31, Padding::required)) + afterDay;
    const Fst year = tags::field("year", kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3));
    // Years before the common era: «-0001», «-32768».
    const Fst signedYear = kit::remove(kit::charsOf("-−")) + tags::fixedField("era", "minus") +
                           tags::field("year", kit::remove(kit::closure(kit::accep("0"))) + chars::nonZeroDigit() +
                                                   kit::repeat(chars::digit(), 0, 5));
    const Fst signedDigits = kit::charsOf("-−") + kit::repeat(chars::digit(), 4, 6);
    return kit::optimize((year | kit::compose(signedDigits, signedYear)) + kit::remove("-") + month + kit::remove("-") + day);
}

Fst readEraAndYear(std::string_view minus, const Fst& yearWords, const Fst& numberWords) {
    const Fst longYear = kit::compose(kit::repeat(chars::digit(), 5, 6), numberWords);
    return kit::optional(tags::readFixedField("era", "minus") + kit::insert(std::string(minus) + " ")) +
           tags::readField("year", kit::optimize(yearWords | longYear));
}

NounsByGender nounsByGender(const GeneratorContext& context, const Fst& words) {
    std::map<std::string, std::vector<Fst>> rows;
    for (const auto& row : context.rows("noun_genders.tsv", 2)) rows[row[0]].push_back(kit::accep(row[1]));
    const auto any = [&rows](const char* kind) { return kit::unionOf(rows[kind]); };
    const Fst nouns = rows["other"].empty() ? words : kit::optimize(kit::difference(words, any("other")));
    const auto byEnding = [&](const char* kind) { return kit::compose(nouns, kit::closure(chars::letter()) + any(kind)); };
    const Fst feminine = kit::optimize(kit::difference(byEnding("ending"), any("masculine")) | any("feminine"));
    const Fst neuter = kit::optimize(kit::difference(kit::compose(nouns, byEnding("neuter ending") | any("neuter")), feminine));
    return {feminine, kit::optimize(kit::difference(nouns, feminine | neuter)), neuter};
}

NounsByGender nounsByCost(const GeneratorContext& context, const Fst& words) {
    std::map<std::string, std::vector<Fst>> rows;
    for (const auto& row : context.rows("noun_genders.tsv", 2)) rows[row[0]].push_back(kit::accep(row[1]));
    const auto any = [&rows](const char* kind) { return kit::unionOf(rows[kind]); };
    const Fst nouns = rows["other"].empty() ? words : kit::optimize(kit::difference(words, any("other")));
    const Fst byEnding = kit::compose(nouns, kit::closure(chars::letter()) + any("ending"));
    const Fst feminine = kit::weighted(any("feminine"), -0.03F) | kit::weighted(byEnding, -0.01F);
    const Fst neuter = kit::weighted(any("neuter"), -0.04F);
    return {kit::optimize(feminine), nouns, kit::optimize(neuter)};
}

// ---- Classes ----

ClassGrammar decimals(const DecimalReadings& readings) {
    const Fst plain = tags::token(commaDecimalFields());
    const Fst point = kit::weighted(tags::token(pointDecimalFields()), 0.5F);
    const Fst scale = kit::remove("/") + tags::field("out_of", kit::difference(numbers::integerDigits(3), kit::accep("0")));
    const Fst ratings = tags::token(commaDecimalFields("decimal", scale)) | kit::weighted(tags::token(pointDecimalFields("decimal", scale)), 0.5F);
    // An integer before an exponent without a sign could be part of a hexadecimal code
    // («be13e1fe9»); a decimal or a sign make it a power of ten.
    const Fst e = kit::remove(kit::charsOf("eE"));
    const Fst sign = kit::remove("+") | (kit::remove(kit::charsOf("-−")) + tags::fixedField("negative_exponent", "true"));
    const Fst power = tags::field("exponent", numbers::integerDigits(3));
    const Fst exponent = e + kit::optional(sign) + power;
    // After an integer the «e» is read before the group opens.
    const Fst integer = kit::optional(tags::negativeSign()) + numberField(numbers::integerDigits(maxDigits)) + e +
                        tags::group("scientific", sign + power);
    const Fst scientific =
        tags::token(integer | commaDecimalFields("scientific", exponent) | pointDecimalFields("scientific", exponent));

    const Fst outOf = kit::insert(" " + readings.outOf + " ") + tags::readField("out_of", readings.numberWords);
    const Fst times = kit::insert(" " + readings.timesTenToThe + " ") +
                      kit::optional(tags::readFixedField("negative_exponent", "true") + kit::insert(readings.minus + " ")) +
                      tags::readField("exponent", readings.numberWords);
    return {{plain, point, ratings, scientific},
            Fst(),
            {},
            {{readings.reading, tags::readGroup("decimal", readings.readComma + kit::optional(outOf))},
             {readings.reading, tags::readGroup("decimal", readings.readPoint + kit::optional(outOf))},
             {readings.reading, tags::readGroup("scientific", kit::optional(readings.readComma | readings.readPoint) + times)}}};
}

ClassGrammar words() {
    return {{tags::nameToken(chars::word()), kit::weighted(tags::nameToken(chars::mark()), 0.1F),
             kit::weighted(tags::nameToken(kit::accep("--") | kit::accep("---")), 0.1F)},
            tags::readField("name", tags::fieldText())};
}

Fst endingSentence(const Fst& piece) {
    const Fst endingInStop = kit::compose(kit::closure(kit::anyChar()) + kit::accep("."), piece);
    if (kit::optimize(endingInStop).stateCount() == 0) return Fst();
    return kit::weighted(endingInStop + tags::nameToken(kit::insert(".")), -0.05F);
}

Whitelist whitelist(const GeneratorContext& context, const Fst& space) {
    const Fst abbreviations = context.table("abbreviations.tsv");
    std::vector<Fst> finals;
    for (const auto& entry : context.entries("sentence_final_abbreviations.tsv")) finals.push_back(kit::accep(entry.in));
    const Fst finalAbbreviations = kit::optimize(kit::compose(kit::unionOf(finals), abbreviations));
    // An abbreviation written as a word («Dr», «Mme») is read as the abbreviation.
    return {kit::weighted(tags::nameToken(abbreviations), -0.01F),
            tags::nameToken(context.table("abbreviations_before_number.tsv")) + space + tags::token(cardinalFields()),
            kit::weighted(tags::nameToken(context.table("symbols.tsv")), -0.1F),
            {endingSentence(tags::nameToken(finalAbbreviations))}};
}

ClassGrammar electronicAddresses(const electronic::SpokenMarks& marks) {
    return {{tags::token(electronic::addressFields())}, electronic::readAddressFields(marks)};
}

ClassGrammar measures(const GeneratorContext& context, const MeasureForms& forms, const MeasureReadings& readings) {
    const Fst anyText = kit::closure(kit::anyChar());
    const Fst sign = kit::optional(kit::charsOf("-−"));
    const Fst millions = forms.afterMillions
                             ? sign + kit::projectInput(kit::compose(writtenInteger(), chars::nonZeroDigit() +
                                                                                           kit::repeat(chars::digit(), 0, maxDigits - 7) +
                                                                                           kit::accep("000000")))
                             : Fst();
    const Fst pluralCounts = kit::difference(anyText, forms.singularCounts | millions);
    const Fst decimalText = sign + kit::plus(chars::digit() | groupSeparator()) + kit::charsOf(",.") + kit::plus(chars::digit());
    const Fst pluralDecimals =
        forms.singularDecimals.stateCount() > 0 ? kit::difference(decimalText, forms.singularDecimals) : decimalText;

    std::vector<Fst> counts;
    std::vector<Fst> decimalForms;
    std::vector<std::string> genders;
    for (const auto& row : context.rows("units.tsv", 4)) {
        const std::string& gender = row[1];
        if (std::find(genders.begin(), genders.end(), gender) == genders.end()) genders.push_back(gender);
        const Fst unit = chars::dropOptionalSpaces() + kit::remove(row[0]);
        const auto count = [&](const Fst& written, const std::string& units) {
            return kit::compose(written, cardinalFields()) + unit +
                   tags::group("measure", tags::fixedField("gender", gender) + tags::fixedField("units", units));
        };
        counts.push_back(count(forms.singularCounts, row[2]));
        counts.push_back(count(pluralCounts, row[3]));
        if (forms.afterMillions) counts.push_back(count(millions, forms.afterMillions(row[3])));
        // The unit is read after the fraction, inside the group.
        const Fst unitText = kit::closure(chars::whiteSpace()) + kit::accep(row[0]);
        const auto decimal = [&](const Fst& written, const std::string& units) {
            const Fst fields = unit + tags::fixedField("units", units);
            return kit::compose(written + unitText, commaDecimalFields("measure", fields) | pointDecimalFields("measure", fields));
        };
        decimalForms.push_back(decimal(pluralDecimals, row[3]));
        if (forms.singularDecimals.stateCount() > 0) decimalForms.push_back(decimal(forms.singularDecimals, row[2]));
    }
    const Fst piece = tags::token(kit::unionOf(counts) | kit::unionOf(decimalForms));

    const Fst units = kit::insert(" ") + tags::readField("units", kit::plus(kit::charsExcept("\"")));
    std::vector<NumberTail> tails;
    for (const std::string& gender : genders) {
        tails.push_back({readings.countReading(gender), tags::readGroup("measure", readings.readGender(gender) + units)});
    }
    tails.push_back({readings.decimalReading, tags::readGroup("measure", readings.readComma + units)});
    tails.push_back({readings.decimalReading, tags::readGroup("measure", readings.readPoint + units)});
    // grammars() leaves out a stop that is empty.
    // A capital letter with digits against it after a count is a name, not a unit and a number:
    // «1200 A3» (a paper size), «12 V2»; cheaper than the two, dearer than a unit written so
    // («5 m2»).
    const Fst name = tags::token(cardinalFields()) + chars::dropSpaces() + tags::nameToken(chars::asciiUpper()) +
                     tags::token(numberField(kit::plus(chars::digit())));
    return {{piece, kit::weighted(name, 0.5F)}, Fst(), {endingSentence(piece)}, tails};
}

Fst ranges(const std::vector<Fst>& starts, const std::vector<Fst>& ends, std::string_view to) {
    // An ellipsis or two points between numbers written together is a range too («1…4095»,
    // «0..23»).
    const Fst dash = (chars::dropOptionalSpaces() + kit::remove(kit::charsOf("-–—")) + chars::dropOptionalSpaces()) |
                     kit::remove(kit::accep("…") | kit::accep("..") | kit::accep("..."));
    return kit::unionOf(starts) + dash + tags::nameToken(kit::insert(to)) + kit::unionOf(ends);
}

namespace {

// The numbers and marks of chains, as fields.
struct ChainParts {
    // Up to four digits without a leading zero, read as a number, round (ten, forty, a hundred,
    // two thousand) or other; longer numbers and those with a leading zero are other and spelled:
    // "true" (read digit by digit).
    Fst roundNumber, otherNumber, number;
    Fst small;        // up to three digits
    Fst decimal;      // a number, a point and digits read one by one
    Fst last;         // a number, a decimal or numbers joined by dots
    Fst keptHyphen;   // hyphen: "true", kept against the words
    Fst colonLink;    // a colon and the number or year after it
    // A number and the hyphen after it. After a round number the hyphen is said, hyphen:
    // "said": unsaid, the number's words would run on into the next number's («hundert
    // zwanzig», «quarante-deux»); otherwise it is kept.
    Fst numberAndHyphen;
};

ChainParts chainParts(std::string_view point) {
    const Fst asNumber = numbers::integerDigits(4);
    const Fst longer = kit::difference(kit::plus(chars::digit()), asNumber);
    const Fst round = kit::compose(asNumber, chars::nonZeroDigit() + kit::closure(chars::digit()) + kit::accep("0"));
    const Fst roundNumber = numberField(round);
    const Fst otherNumber = numberField(kit::difference(asNumber, round)) | (numberField(longer) + tags::fixedField("spelled", "true"));
    // The last may be numbers joined by dots, as versions are written («libusb-1.0»,
    // «glibc-2.3.4»), each read as a number, or else a decimal («POSIX-1.2017»), its digits
    // after the point one by one.
    const Fst small = numberField(numbers::integerDigits(3));
    const Fst dot = kit::remove(".") + tags::fixedField("dot", "true");
    const Fst dottedText = kit::plus(chars::digit()) + kit::repeat(kit::accep(".") + kit::plus(chars::digit()), 1, 8);
    const Fst dotted = kit::compose(kit::difference(dottedText, numbers::anyGroupedDigits(kit::accep("."))),
                                    small + kit::plus(dot + small));
    const Fst decimal = kit::weighted(numberField(asNumber) + kit::remove(".") + tags::fixedField("point", "true") +
                                          tags::field("fraction", kit::plus(chars::digit())),
                                      0.1F);
    const Fst number = roundNumber | otherNumber;
    // A year after a colon is a standard's edition («ISO/IEC 9899:1999»), read as years are.
    const Fst year = kit::weighted(tags::field("year", kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3)), -0.01F);
    const Fst saidHyphen = kit::remove("-") + tags::fixedField("hyphen", "said");
    const Fst keptHyphen = kit::remove("-") + tags::fixedField("hyphen", "true");
    return {.roundNumber = roundNumber,
            .otherNumber = otherNumber,
            .number = number,
            .small = small,
            .decimal = decimal,
            .last = number | decimal | (point.empty() ? Fst() : dotted),
            .keptHyphen = keptHyphen,
            .colonLink = kit::remove(":") + tags::fixedField("colon", "true") + (year | number),
            .numberAndHyphen = kit::optimize((roundNumber + saidHyphen) | (otherNumber + keptHyphen))};
}

Fst chain(const Fst& fields) { return tags::group("chain", tags::preserveOrder() + fields); }

// Chains that begin with a number, which is the token's number field; the mark after it is read
// before the group opens, so that the number shares its path with every other number's until
// then.
Fst chainsOfNumbers(const ChainParts& parts, const Fst& tail) {
    const Fst hyphenRead = kit::remove("-");
    const auto fromFirst = [&](const Fst& rest) {
        return (parts.roundNumber + hyphenRead + chain(tags::fixedField("hyphen", "said") + rest)) |
               (parts.otherNumber + hyphenRead + chain(tags::fixedField("hyphen", "true") + rest));
    };
    // Three or more numbers joined by hyphens, a code or a line-up («978-3-16-148410-0»).
    const Fst three = fromFirst(kit::plus(parts.numberAndHyphen) + parts.last + tail);
    // Two are one where the second has fewer digits than the first («8859-2», «10646-1»,
    // «140-2»), unless the first may be a year («1990-95», «2008-9»): no range runs down; after
    // three digits only one digit, as «S. 150-60» may be a page range written short.
    std::vector<Fst> shorterSeconds{kit::repeat(chars::digit(), 3, 3) + kit::accep("-") + chars::digit()};
    for (int digits = 4; digits <= 6; ++digits) {
        shorterSeconds.push_back(kit::repeat(chars::digit(), digits, digits) + kit::accep("-") +
                                 kit::repeat(chars::digit(), 1, digits - 1));
    }
    const Fst years = kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3) + kit::accep("-") + kit::repeat(chars::digit(), 1, 2);
    const Fst twoText = kit::difference(kit::unionOf(shorterSeconds), years) + kit::optional(kit::accep("-") + kit::closure(kit::anyChar()));
    const Fst two = kit::weighted(kit::compose(twoText, fromFirst(parts.number + tail)), -0.3F);
    // Three or more joined by slashes that make no date («35/40/50»), the slashes kept.
    const Fst slash = kit::remove("/") + tags::fixedField("slash", "true");
    const Fst slashes = parts.number + kit::remove("/") + chain(tags::fixedField("slash", "true") + parts.number + kit::plus(slash + parts.number));
    // Numbers joined by colons where no clock time fits, a ratio («10:1» zehn zu eins), and an
    // address and its port («127.0.0.1:2001»).
    const Fst ratio = kit::remove(":") + tags::fixedField("ratio", "true");
    const Fst ratios = parts.number + kit::remove(":") +
                       chain(tags::fixedField("ratio", "true") + parts.number + kit::closure(ratio + parts.number));
    const Fst dot = kit::remove(".") + tags::fixedField("dot", "true");
    const Fst address = parts.small + kit::remove(".") +
                        chain(tags::fixedField("dot", "true") + parts.small + kit::plus(dot + parts.small) + parts.colonLink);
    return kit::unionOf({three, two, slashes, ratios, address});
}

// Chains that begin with a word: a name and its numbers («ISO-8859-1», «COVID-19»,
// «ECMA-118:1986», «eth0:0»), a standard's body and its number («ISO 8859-1», «ISO/IEC
// 9899:1999», «IEEE Std 1003.1-2008»), a series and its edition after a point («POSIX.1-2008»).
Fst chainsAfterWords(const ChainParts& parts, const Fst& tail, bool withPoint) {
    const Fst hyphenRead = kit::remove("-");
    // An elided article or preposition may come with the word («l'UTF-8», «d'ISO»).
    const Fst elided = kit::optional(kit::charsOf("lLdD") + kit::charsOf("'’"));
    const Fst word = tags::field("name", elided + kit::plus(chars::letter()));
    // Numbers joined by hyphens and colons, at least one colon among them.
    const Fst withColon = kit::closure(parts.numberAndHyphen) + parts.number +
                          kit::plus(parts.colonLink + kit::closure(parts.keptHyphen + parts.number));
    const Fst afterWord = word + hyphenRead +
                          chain(tags::fixedField("hyphen", "true") + ((kit::closure(parts.numberAndHyphen) + parts.last) | withColon) + tail);
    // The chains that may begin after any letter write their opening with the first digit
    // they read: written before it, every letter of every word would walk the opening, only for
    // nearly all of those ways to end at the next byte.
    const Fst glued = tags::field("name", kit::plus(chars::letter())) +
                      kit::writeAfterFirstByte(chain(tags::fixedField("space", "true") + parts.number + kit::plus(parts.colonLink)));
    const Fst bodies = kit::unionOf({kit::accep("ISO"), kit::accep("IEC"), kit::accep("ISO/IEC"), kit::accep("DIN"), kit::accep("EN"),
                                     kit::accep("ECMA"), kit::accep("IEEE"), kit::accep("ANSI"), kit::accep("JIS"), kit::accep("Std"),
                                     kit::accep("FIPS")});
    const Fst numbersAfterBody = (kit::plus(parts.numberAndHyphen) + parts.number) | withColon |
                                 (parts.decimal + parts.keptHyphen + parts.number);
    const Fst afterStandard =
        tags::field("name", elided + bodies) + kit::remove(" ") + chain(tags::fixedField("space", "true") + numbersAfterBody);
    const Fst afterSeries =
        withPoint ? tags::field("name", kit::plus(chars::letter())) + kit::remove(".") +
                        kit::writeAfterFirstByte(chain(tags::fixedField("dot", "true") + kit::plus(parts.numberAndHyphen) + parts.number))
                  : Fst();
    return kit::unionOf({afterWord, glued, afterStandard, afterSeries});
}

}  // namespace

ClassGrammar numberChains(const ChainWords& words, const Fst& numberWords, const Fst& digitWords, const Fst& yearWords,
                          const std::string& numberReading, const std::string& digitsReading) {
    const ChainParts parts = chainParts(words.point);
    // A word may follow the numbers («ISO-2022-KR», «UTF-8-Kodierung», «140-2-Modus»).
    const Fst tail = kit::optional(parts.keptHyphen + tags::field("tail", kit::plus(chars::letter())));
    // One token, so that its hyphens stay against the words whatever hyphens the spoken numbers
    // hold («cent quatre-vingt-six»); costlier than a piece that reads the same text as one (a
    // date, a clock time, a telephone number).
    const Fst chains = chainsOfNumbers(parts, tail) | chainsAfterWords(parts, tail, !words.point.empty());
    const Fst piece = kit::weighted(tags::token(kit::optimize(chains)), 0.2F);

    const Fst asNumber = numbers::integerDigits(4);
    const Fst year = kit::charsOf("12") + kit::repeat(chars::digit(), 3, 3);
    const auto spaced = [](const std::string& word) { return kit::insert(" " + word + " "); };
    const Fst readNumber = tags::readField("number", kit::compose(asNumber, numberWords)) |
                           (tags::readField("number", digitWords) + tags::readFixedField("spelled", "true"));
    const Fst element = kit::unionOf({
        readNumber,
        tags::readFixedField("hyphen", "true") + kit::insert("-"),
        tags::readFixedField("hyphen", "said") + spaced(words.dash),
        tags::readFixedField("slash", "true") + kit::insert("/"),
        tags::readFixedField("dot", "true") + spaced(words.point),
        tags::readFixedField("space", "true") + kit::insert(" "),
        tags::readFixedField("colon", "true") + spaced(words.colon),
        tags::readFixedField("ratio", "true") + spaced(words.ratio),
        tags::readField("year", kit::compose(year, yearWords)),
        tags::readFixedField("point", "true") + spaced(words.point) + tags::readField("fraction", digitWords),
        tags::readField("tail", tags::fieldText()),
    });
    const Fst body = tags::readGroup("chain", tags::readPreserveOrder() + kit::plus(element));
    const Fst read = tags::readField("name", tags::fieldText()) + body;
    return {{piece}, read, {}, {{numberReading, body}, {digitsReading, tags::readFixedField("spelled", "true") + body}}};
}

Fst optionsAfterNames(const OptionWords& words, std::string_view dash) {
    if (words.names.empty()) return Fst();
    const auto anyOf = [](const std::vector<std::string>& texts) {
        std::vector<Fst> alternatives;
        for (const std::string& text : texts) alternatives.push_back(kit::accep(text));
        return kit::unionOf(alternatives);
    };
    const Fst name = tags::nameToken(anyOf(words.names));
    const Fst option = tags::nameToken(kit::cross("-", dash)) + tags::token(numberField(numbers::integerDigits(3)));
    const Fst join = chars::dropSpaces() + tags::nameToken(anyOf(words.joins)) + chars::dropSpaces();
    return kit::optimize(name + chars::dropSpaces() + option + kit::closure(join + option));
}

Fst dottedNumbers(std::string_view point) {
    const Fst small = numbers::integerDigits(3);
    const Fst number = tags::token(numberField(small));
    const Fst dot = kit::remove(".") + tags::nameToken(kit::insert(point));
    const Fst part = kit::accep(".") + kit::plus(chars::digit());
    const Fst dotted = kit::plus(chars::digit()) + part + kit::plus(part);
    const Fst grouped = numbers::anyGroupedDigits(kit::accep("."));
    const Fst chain = number + dot + number + kit::plus(dot + number);
    // A series of versions ends in «x» («4.3.x»), read as the letter.
    const Fst series = number + kit::closure(dot + number) + dot + tags::nameToken(kit::accep("x"));
    return kit::weighted(kit::optimize(kit::compose(kit::difference(dotted, grouped), chain) | series), 0.3F);
}

Fst versionFields() {
    const Fst major = kit::optimize(numbers::integerDigits(maxDigits));
    return numberField(major) + kit::remove(".") + tags::group("version", tags::field("minor", kit::plus(chars::digit())));
}

Fst readVersion(std::string_view point, const Fst& numberWords, const Fst& digitWords) {
    const Fst asNumber = kit::accep("0") | (chars::nonZeroDigit() + kit::repeat(chars::digit(), 0, 2));
    const Fst minor = kit::compose(asNumber, numberWords) | kit::compose(kit::difference(kit::plus(chars::digit()), asNumber), digitWords);
    return tags::readGroup("version", kit::insert(" " + std::string(point) + " ") + tags::readField("minor", kit::optimize(minor)));
}

Fst versionsAfterNames(std::string_view point, const Fst& moreNames) {
    std::vector<Fst> names;
    for (const char* name : {"Linux", "Debian", "Ubuntu", "Python", "Perl", "Java", "Android", "Windows", "glibc", "GCC", "gcc",
                             "dpkg", "Dpkg", "BSD", "FreeBSD", "Kernel", "kernel", "noyau", "núcleo", "version", "versions",
                             "versión", "versiones", "Version", "Versionen", "Release"}) {
        names.push_back(kit::accep(name));
    }
    // Words with two capital letters or more: «ODF», «HTML», «OpenSSL».
    const Fst letters = kit::closure(chars::letter());
    names.push_back(kit::optimize(letters + chars::asciiUpper() + letters + chars::asciiUpper() + letters));
    const Fst version = tags::token(versionFields()) | dottedNumbers(point);
    std::vector<Fst> forms{tags::nameToken(kit::optimize(kit::unionOf(names))) + (chars::dropSpaces() | tags::nameToken(kit::accep("/"))) +
                               version,
                           tags::nameToken(kit::charsOf("vV")) + tags::token(versionFields())};
    // A name of the language's own costs a little more, so that a date after an article that
    // looks like one wins («Am 6.4.»); after one a number below one is a decimal («0.123»).
    if (moreNames.stateCount() > 0) {
        const Fst fromOne = kit::difference(kit::closure(kit::anyChar()), kit::accep("0") + kit::closure(kit::anyChar()));
        forms.push_back(kit::weighted(tags::nameToken(moreNames), 0.2F) + chars::dropSpaces() + kit::compose(fromOne, version));
    }
    // A full stop after it ends the sentence where white space or the end of the text follows
    // it, not a digit («1.17.14»).
    const Fst fullStop = tags::nameToken(kit::accep("."));
    const Fst stop = kit::optional((fullStop + chars::dropSpaces()) | kit::weighted(fullStop, 0.6F));
    return kit::optimize(kit::unionOf(forms) + stop);
}

// ---- The grammars ----

Grammars grammars(const Classes& classes, std::string_view to) {
    const ClassGrammar word = words();
    const auto year = classes.numberReadings.find("year");
    const ClassGrammar chains =
        numberChains(classes.words, classes.numberReadings.at("number"), classes.numberReadings.at("digits"),
                     year == classes.numberReadings.end() ? classes.numberReadings.at("number") : year->second, "number", "digits");
    const ClassGrammar* all[] = {&classes.cardinal,  &classes.ordinal,    &classes.decimal,   &classes.fraction, &classes.money,
                                 &classes.measure,   &classes.date,       &classes.time,      &classes.telephone,
                                 &classes.electronic, &classes.whitelist, &word,              &chains};
    std::vector<Fst> pieces;
    std::vector<Fst> readers;
    std::vector<Fst> stops;
    std::vector<Fst> first;
    std::map<std::string, std::vector<Fst>> tails;
    for (const ClassGrammar* grammar : all) {
        pieces.insert(pieces.end(), grammar->pieces.begin(), grammar->pieces.end());
        const bool readsNameFirst = grammar == &word || grammar == &chains || grammar == &classes.electronic;
        if (!readsNameFirst && grammar->verbalize.stateCount() > 0) readers.push_back(grammar->verbalize);
        for (const Fst& stop : grammar->stops) {
            if (stop.stateCount() > 0) stops.push_back(stop);
        }
        for (const NumberTail& tail : grammar->tails) tails[tail.reading].push_back(tail.fields);
        first.insert(first.end(), grammar->first.begin(), grammar->first.end());
    }
    // A word, a chain after a word («FIPS-180-2») and an address all begin with the name field:
    // read as one path, so that a plain word keeps one state alive per byte, not five.
    readers.push_back(kit::optimize(kit::unionOf({word.verbalize, chains.verbalize, classes.electronic.verbalize})));
    // A range runs from a cardinal, a time or a percentage («50%-60%») to any of those, a
    // measure or an amount.
    std::vector<Fst> starts = classes.time.pieces;
    starts.push_back(tags::token(cardinalFields()));
    // Numbers with a leading zero too («00-59»), costlier than a telephone number they could be.
    starts.push_back(kit::weighted(
        tags::token(numberField(kit::accep("0") + kit::repeat(chars::digit(), 1, 2)) + tags::fixedField("spelled", "true")), 0.3F));
    // Decimals and versions too («2,5-3,5», «3.0.7–3.0.15»).
    starts.insert(starts.end(), classes.decimal.pieces.begin(), classes.decimal.pieces.end());
    const Fst dotted = classes.words.point.empty() ? Fst() : dottedNumbers(classes.words.point);
    if (!classes.words.point.empty()) starts.push_back(dotted);
    std::vector<Fst> ends = starts;
    ends.insert(ends.end(), classes.money.pieces.begin(), classes.money.pieces.end());
    starts.push_back(kit::compose(kit::closure(kit::anyChar()) + kit::charsOf("%‰"), kit::unionOf(classes.measure.pieces)));
    ends.insert(ends.end(), classes.measure.pieces.begin(), classes.measure.pieces.end());
    pieces.push_back(ranges(starts, ends, to));
    pieces.push_back(optionsAfterNames(classes.options, classes.words.dash));
    if (!classes.words.point.empty()) {
        pieces.push_back(dotted);
        pieces.push_back(versionsAfterNames(classes.words.point, classes.versionNames));
        tails["number"].push_back(readVersion(classes.words.point, classes.numberReadings.at("number"), classes.numberReadings.at("digits")));
    }

    // The number tokens: the number field read in each of its ways, once, then the fields of
    // any class that reads it that way.
    std::vector<Fst> numberReaders;
    for (const auto& [reading, fields] : tails) {
        numberReaders.push_back(tags::readField("number", classes.numberReadings.at(reading)) + kit::optimize(kit::unionOf(fields)));
    }
    const Fst negative = kit::optional(tags::readField("negative", kit::cross("true", classes.minus + " ")));
    readers.push_back(negative + kit::unionOf(numberReaders));

    // A new sentence may also open with a quotation mark, a bracket or a dash set apart.
    std::vector<Fst> openings = classes.sentenceOpenings;
    openings.push_back(tags::nameToken(kit::charsOf("«»„“\"(¿¡—–")));
    return {sentence::sentence({.pieces = pieces, .stopPieces = stops, .sentenceOpenings = openings, .firstPieces = first}),
            tags::readToken(kit::unionOf(readers))};
}

}  // namespace textnorm::grammars::classes
