#include "textnorm/fst/grammars/common/Classes.hpp"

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

Fst cardinalFields() { return kit::optimize(kit::optional(tags::negativeSign()) + tags::field("integer", writtenInteger())); }

std::vector<Fst> cardinalPieces() {
    const Fst integer = tags::token(tags::group("cardinal", tags::field("integer", writtenInteger())));
    const Fst negative = tags::token(tags::group("cardinal", tags::negativeSign() + tags::field("integer", writtenInteger())));
    return {integer, negative, digitRun()};
}

Fst digitRun() {
    return kit::weighted(tags::token(tags::group("cardinal", kit::optional(tags::negativeSign()) +
                                                                 tags::field("digits", kit::plus(chars::digit()) |
                                                                                           numbers::anyGroupedDigits(groupSeparator())))),
                         0.5F);
}

Fst decimalFields() {
    return kit::optimize(kit::optional(tags::negativeSign()) + tags::field("integer_part", writtenInteger()) + kit::remove(",") +
                         tags::field("fractional_part", kit::plus(chars::digit())));
}

Fst pointDecimalFields() {
    // A point before anything but three digits (a thousands group), which may follow a zero.
    const Fst fraction = kit::optimize(kit::difference(kit::plus(chars::digit()), kit::repeat(chars::digit(), 3, 3)));
    const Fst integer = tags::field("integer_part", kit::difference(numbers::integerDigits(maxDigits), kit::accep("0"))) +
                        kit::remove(".") + tags::fixedField("point", "true") + tags::field("fractional_part", fraction);
    const Fst zero = tags::field("integer_part", kit::accep("0")) + kit::remove(".") + tags::fixedField("point", "true") +
                     tags::field("fractional_part", kit::plus(chars::digit()));
    return kit::optional(tags::negativeSign()) + (integer | zero);
}

Fst readPointDecimalFields(std::string_view minus, std::string_view point, const Fst& numberWords, const Fst& digitWords) {
    return kit::optional(tags::readField("negative", kit::cross("true", std::string(minus) + " "))) +
           tags::readField("integer_part", numberWords) + tags::readFixedField("point", "true") +
           kit::insert(" " + std::string(point) + " ") + tags::readField("fractional_part", digitWords);
}

Fst hoursField() { return tags::field("hours", numbers::numberRange(0, 24, numbers::Padding::optional)); }

Fst minutesField() {
    return kit::remove("00") | tags::field("minutes", numbers::numberRange(1, 59, numbers::Padding::required));
}

Fst secondsField() {
    return kit::remove("00") | tags::field("seconds", numbers::numberRange(1, 59, numbers::Padding::required));
}

NounsByGender nounsByGender(const GeneratorContext& context, const Fst& words) {
    std::vector<Fst> endings;
    std::vector<Fst> feminine;
    std::vector<Fst> masculine;
    std::vector<Fst> others;
    for (const auto& row : context.rows("noun_genders.tsv", 2)) {
        const Fst word = kit::accep(row[1]);
        if (row[0] == "ending") endings.push_back(word);
        else if (row[0] == "feminine") feminine.push_back(word);
        else if (row[0] == "masculine") masculine.push_back(word);
        else others.push_back(word);
    }
    const Fst nouns = others.empty() ? words : kit::optimize(kit::difference(words, kit::unionOf(others)));
    const Fst byEnding =
        kit::difference(kit::compose(nouns, kit::closure(chars::letter()) + kit::unionOf(endings)), kit::unionOf(masculine));
    const Fst feminineNouns = kit::optimize(byEnding | kit::unionOf(feminine));
    return {feminineNouns, kit::optimize(kit::difference(nouns, feminineNouns))};
}

// ---- Classes ----

ClassGrammar decimals(const Fst& readDecimal, const Fst& readPoint) {
    const Fst plain = tags::token(tags::group("decimal", decimalFields()));
    const Fst point = kit::weighted(tags::token(tags::group("decimal", pointDecimalFields())), 0.5F);
    return {{plain, point}, tags::readGroup("decimal", readDecimal) | tags::readGroup("decimal", readPoint)};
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
            tags::nameToken(context.table("abbreviations_before_number.tsv")) + space +
                tags::token(tags::group("cardinal", cardinalFields())),
            kit::weighted(tags::nameToken(context.table("symbols.tsv")), -0.1F),
            {endingSentence(tags::nameToken(finalAbbreviations))}};
}

ClassGrammar electronicAddresses(const electronic::SpokenMarks& marks) {
    return {{tags::token(tags::group("electronic", electronic::addressFields()))},
            tags::readGroup("electronic", electronic::readAddressFields(marks))};
}

ClassGrammar measures(const GeneratorContext& context, const Counts& counts, const Fst& readDecimal) {
    // Counts written as one, and all others.
    const Fst one = kit::optional(kit::charsOf("-−")) + kit::accep("1");
    const Fst other = kit::difference(kit::closure(kit::anyChar()), one);

    std::vector<Fst> forms;
    for (const auto& row : context.rows("units.tsv", 4)) {
        const Fst unit = chars::dropOptionalSpaces() + kit::remove(row[0]);
        const Fst count = tags::group("cardinal", counts.countFields(row[1]));
        forms.push_back(kit::compose(one, count) + unit + tags::fixedField("units", row[2]));
        forms.push_back(kit::compose(other, count) + unit + tags::fixedField("units", row[3]));
        forms.push_back(tags::group("decimal", decimalFields() | pointDecimalFields()) + unit + tags::fixedField("units", row[3]));
    }
    const Fst piece = tags::token(tags::group("measure", kit::unionOf(forms)));

    const Fst number = tags::readGroup("cardinal", counts.readCount) | tags::readGroup("decimal", readDecimal);
    const Fst verbalize = tags::readGroup(
        "measure", number + kit::insert(" ") + tags::readField("units", kit::plus(kit::charsExcept("\""))));
    // grammars() leaves out a stop that is empty.
    return {{piece}, verbalize, {endingSentence(piece)}};
}

Fst ranges(const std::vector<Fst>& starts, const std::vector<Fst>& ends, std::string_view to) {
    const Fst dash = chars::dropOptionalSpaces() + kit::remove(kit::charsOf("-–—")) + chars::dropOptionalSpaces();
    return kit::unionOf(starts) + dash + tags::nameToken(kit::insert(to)) + kit::unionOf(ends);
}

ClassGrammar hyphenChains(const Fst& readNumber, std::string_view point) {
    const Fst asNumber = numbers::integerDigits(4);
    const Fst number = tags::group("cardinal", tags::field("integer", asNumber)) |
                       tags::group("cardinal", tags::field("digits", kit::difference(kit::plus(chars::digit()), asNumber)));
    // The last may be numbers joined by dots, as versions are written («libusb-1.0»,
    // «glibc-2.3.4»), each read as a number, or else a decimal («POSIX-1.2017»).
    const Fst small = tags::group("cardinal", tags::field("integer", numbers::integerDigits(3)));
    const Fst dot = kit::remove(".") + tags::fixedField("dot", "true");
    const Fst dottedText = kit::plus(chars::digit()) + kit::repeat(kit::accep(".") + kit::plus(chars::digit()), 1, 8);
    const Fst dotted = kit::compose(kit::difference(dottedText, numbers::anyGroupedDigits(kit::accep("."))),
                                    small + kit::plus(dot + small));
    const Fst decimal = kit::weighted(tags::group("decimal", pointDecimalFields()), 0.1F);
    const Fst last = number | decimal | (point.empty() ? Fst() : dotted);
    // The hyphens as fields, so that the reader says each number once in one loop.
    const Fst hyphen = kit::remove("-") + tags::fixedField("hyphen", "true");
    // An elided article may come with the word («l'UTF-8»).
    const Fst word = tags::field("word", kit::optional(kit::plus(chars::letter()) + kit::charsOf("'’")) + kit::plus(chars::letter()));
    const Fst numbers = number + hyphen + kit::plus(number + hyphen) + last;
    // A word may follow the numbers of a word's chain («ISO-2022-KR», «UTF-8-Kodierung»).
    const Fst tail = kit::optional(hyphen + tags::field("tail", kit::plus(chars::letter())));
    const Fst afterWord = word + hyphen + kit::closure(number + hyphen) + last + tail;
    // A standard's number and its part («ISO 8859-1», «DIN 476-2») or a standard with its
    // edition («POSIX.1-2008») are no range either.
    const Fst bodies = kit::unionOf({kit::accep("ISO"), kit::accep("IEC"), kit::accep("ISO/IEC"), kit::accep("DIN"), kit::accep("EN"),
                                     kit::accep("ECMA"), kit::accep("IEEE"), kit::accep("ANSI"), kit::accep("JIS")});
    const Fst elided = kit::optional(kit::plus(chars::letter()) + kit::charsOf("'’"));
    const Fst afterStandard =
        tags::field("standard", elided + bodies) + kit::remove(" ") + number + hyphen + kit::closure(number + hyphen) + number;
    const Fst afterSeries = point.empty() ? Fst()
                                          : tags::field("series", kit::plus(chars::letter())) + kit::remove(".") + number + hyphen +
                                                kit::closure(number + hyphen) + number;
    // One token, so that its hyphens stay against the words whatever hyphens the spoken numbers
    // hold («cent quatre-vingts»); costlier than a piece that reads the same text as one (a
    // date, a telephone number).
    const Fst chain = kit::optimize(numbers | afterWord | afterStandard | afterSeries);
    const Fst piece = kit::weighted(tags::token(tags::group("chain", tags::preserveOrder() + chain)), 0.2F);
    const Fst readHyphen = tags::readFixedField("hyphen", "true") + kit::insert("-");
    const Fst readPoint = kit::insert(" " + std::string(point) + " ");
    const Fst readDot = tags::readFixedField("dot", "true") + readPoint;
    const Fst first = (tags::readField("word", tags::fieldText()) + readHyphen) |
                      (tags::readField("standard", tags::fieldText()) + kit::insert(" ")) |
                      (tags::readField("series", tags::fieldText()) + readPoint);
    const Fst read = tags::readGroup(
        "chain", tags::readPreserveOrder() + kit::optional(first) + kit::plus(readNumber + kit::optional(readHyphen | readDot)) +
                     kit::optional(tags::readField("tail", tags::fieldText())));
    return {{piece}, read};
}

Fst dottedNumbers(std::string_view point) {
    const Fst small = numbers::integerDigits(3);
    const Fst number = tags::token(tags::group("cardinal", tags::field("integer", small)));
    const Fst dot = kit::remove(".") + tags::nameToken(kit::insert(point));
    const Fst part = kit::accep(".") + kit::plus(chars::digit());
    const Fst dotted = kit::plus(chars::digit()) + part + kit::plus(part);
    const Fst grouped = numbers::anyGroupedDigits(kit::accep("."));
    const Fst chain = number + dot + number + kit::plus(dot + number);
    // A series of versions ends in «x» («4.3.x»), read as the letter.
    const Fst series = number + kit::closure(dot + number) + dot + tags::nameToken(kit::accep("x"));
    return kit::weighted(kit::optimize(kit::compose(kit::difference(dotted, grouped), chain) | series), 0.3F);
}

Fst versionsAfterNames(std::string_view point) {
    std::vector<Fst> names;
    for (const char* name : {"Linux", "Debian", "Ubuntu", "Python", "Perl", "Java", "Android", "Windows", "glibc", "GCC", "gcc",
                             "dpkg", "Dpkg", "BSD", "FreeBSD", "Kernel", "kernel", "noyau", "núcleo", "version", "versions",
                             "versión", "versiones", "Version", "Versionen", "Release"}) {
        names.push_back(kit::accep(name));
    }
    const Fst version = tags::token(tags::group("decimal", pointDecimalFields())) | dottedNumbers(point);
    return kit::optimize(tags::nameToken(kit::unionOf(names)) + chars::dropSpaces() + version);
}

// ---- The grammars ----

Grammars grammars(const Classes& classes, std::string_view to) {
    const ClassGrammar word = words();
    const ClassGrammar* all[] = {&classes.cardinal, &classes.ordinal,   &classes.decimal,    &classes.fraction,
                                 &classes.money,    &classes.measure,   &classes.date,       &classes.time,
                                 &classes.telephone, &classes.electronic, &classes.whitelist, &word};
    std::vector<Fst> pieces;
    std::vector<Fst> readers;
    std::vector<Fst> stops;
    for (const ClassGrammar* grammar : all) {
        pieces.insert(pieces.end(), grammar->pieces.begin(), grammar->pieces.end());
        readers.push_back(grammar->verbalize);
        for (const Fst& stop : grammar->stops) {
            if (stop.stateCount() > 0) stops.push_back(stop);
        }
    }
    // A range runs from a cardinal, a time or a percentage («50%-60%») to any of those, a
    // measure or an amount.
    std::vector<Fst> starts = classes.time.pieces;
    starts.push_back(tags::token(tags::group("cardinal", cardinalFields())));
    // Numbers with a leading zero too («00-59»), costlier than a telephone number they could be.
    starts.push_back(kit::weighted(
        tags::token(tags::group("cardinal", tags::field("digits", kit::accep("0") + kit::repeat(chars::digit(), 1, 2)))), 0.3F));
    // Decimals and versions too («2,5-3,5», «3.0.7–3.0.15»).
    starts.insert(starts.end(), classes.decimal.pieces.begin(), classes.decimal.pieces.end());
    const Fst dotted = classes.point.empty() ? Fst() : dottedNumbers(classes.point);
    if (!classes.point.empty()) starts.push_back(dotted);
    std::vector<Fst> ends = starts;
    ends.insert(ends.end(), classes.money.pieces.begin(), classes.money.pieces.end());
    starts.push_back(kit::compose(kit::closure(kit::anyChar()) + kit::charsOf("%‰"), kit::unionOf(classes.measure.pieces)));
    ends.insert(ends.end(), classes.measure.pieces.begin(), classes.measure.pieces.end());
    pieces.push_back(ranges(starts, ends, to));
    const ClassGrammar chains = hyphenChains(kit::optimize(classes.cardinal.verbalize | classes.decimal.verbalize), classes.point);
    pieces.insert(pieces.end(), chains.pieces.begin(), chains.pieces.end());
    readers.push_back(chains.verbalize);
    if (!classes.point.empty()) {
        pieces.push_back(dotted);
        pieces.push_back(versionsAfterNames(classes.point));
    }

    // A new sentence may also open with a quotation mark, a bracket or a dash set apart.
    std::vector<Fst> openings = classes.sentenceOpenings;
    openings.push_back(tags::nameToken(kit::charsOf("«»„“\"(¿¡—–")));
    return {sentence::sentence({.pieces = pieces, .stopPieces = stops, .sentenceOpenings = openings}),
            tags::readToken(kit::unionOf(readers))};
}

}  // namespace textnorm::grammars::classes
