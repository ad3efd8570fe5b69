// Cardinals ("-1,00,000", "+5"), ordinals ("21वीं", "1ला"), decimals ("3.14"), fractions ("3/4",
// "2 1/2", "½"), ranges of numbers ("10-20") and three or more numbers joined by points, as
// sections and versions are written ("3.1.2" तीन दशमलव एक दशमलव दो).
//
//   tokens { cardinal { negative: "true" integer: "100000" } }    माइनस एक लाख
//   tokens { ordinal { integer: "21" form: "feminine" } }         इक्कीसवीं
//   tokens { decimal { integer_part: "3" fractional_part: "14" } }    तीन दशमलव एक चार
//   tokens { fraction { integer_part: "2" numerator: "1" denominator: "2" } }    ढाई
//
// Fractions read the way Hindi counts halves and quarters: "1 1/2" डेढ़, "2 1/2" ढाई, "3 1/2"
// साढ़े तीन, "3 1/4" सवा तीन, "3 3/4" पौने चार; "1/2" आधा, "1/4" एक चौथाई, "2/3" दो तिहाई,
// others with बटा ("5/7" पाँच बटा सात).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;
using namespace tags;

namespace {

Fst signField(const Hindi& hi) {
    return field("negative", kit::cross(kit::projectInput(hi.negativeSign), kit::accep("true"))) |
           field("positive", kit::cross(kit::projectInput(hi.plusSign), kit::accep("true")));
}

Fst readSignField() { return readField("negative", kit::cross("true", "माइनस ")) | readField("positive", kit::cross("true", "प्लस ")); }

// The written ordinal endings and the form of the word each asks for.
Fst ordinalEnding() {
    const auto endings = [](std::initializer_list<const char*> written, const char* form) {
        std::vector<kit::MapEntry> entries;
        for (const char* ending : written) entries.push_back({ending, form});
        return kit::stringMap(entries);
    };
    return kit::optimize(endings({"ला", "रा", "था", "ठा", "वाँ", "वां", "वा"}, "masculine") |
                         endings({"ली", "री", "थी", "ठी", "वीं", "वी"}, "feminine") |
                         endings({"ले", "रे", "थे", "ठे", "वें", "वे"}, "oblique"));
}

}  // namespace

Fst cardinalFields(const Hindi& hi) { return kit::optional(signField(hi)) + field("integer", hi.integerDigits); }

Fst decimalFields(const Hindi& hi) {
    return kit::optional(signField(hi)) + kit::optional(field("integer_part", hi.integerDigits)) + kit::remove(".") +
           field("fractional_part", kit::plus(hi.digit));
}

Fst fractionFields(const Hindi& hi) {
    const Fst slash = kit::remove("/") | kit::remove("⁄");
    const Fst written = field("numerator", kit::plus(hi.digit)) + slash + field("denominator", hi.positiveDigits);
    std::vector<Fst> vulgar;
    for (const auto& entry : hi.context.entries("fractions.tsv")) {
        const std::size_t at = entry.out.find('/');
        vulgar.push_back(kit::remove(entry.in) + fixedField("numerator", entry.out.substr(0, at)) +
                         fixedField("denominator", entry.out.substr(at + 1)));
    }
    const Fst vulgarFraction = kit::unionOf(vulgar);
    const Fst whole = field("integer_part", hi.integerDigits);
    return kit::optional(signField(hi)) +
           (written | (whole + hi.space + written) | vulgarFraction | (whole + hi.optionalSpace + vulgarFraction));
}

Fst readCardinalFields(const Hindi& hi) { return kit::optional(readSignField()) + readField("integer", hi.numbers.integer); }

Fst readDecimalFields(const Hindi& hi) {
    return kit::optional(readSignField()) + kit::optional(readField("integer_part", hi.numbers.integer) + kit::insert(" ")) +
           kit::insert("दशमलव ") + readField("fractional_part", hi.numbers.digits);
}

Fst readFractionFields(const Hindi& hi) {
    const Fst& cardinal = hi.numbers.cardinal;
    const auto is = [](const char* digits) { return kit::remove(digits); };
    const auto numerator = [&](const Fst& value) { return readField("numerator", value); };
    const auto denominator = [&](const Fst& value) { return readField("denominator", value); };
    const auto whole = [&](const Fst& value) { return readField("integer_part", value); };

    // Without a whole part.
    const Fst named = kit::unionOf({
        numerator(is("1")) + denominator(is("2")) + kit::insert("आधा"),
        numerator(kit::compose(kit::charsOf("123"), cardinal)) + denominator(is("4")) + kit::insert(" चौथाई"),
        numerator(kit::compose(kit::charsOf("12"), cardinal)) + denominator(is("3")) + kit::insert(" तिहाई"),
    });
    // A denominator too long to name is read digit by digit, as any such number.
    const Fst bata = numerator(hi.numbers.integer) + kit::insert(" बटा ") + denominator(hi.numbers.integer);
    const Fst simple = kit::weighted(named, -1.0F) | bata;

    // With a whole part: the halves and quarters have words of their own.
    const Fst positive = kit::difference(kit::plus(chars::digit()), kit::accep("0") + kit::closure(chars::digit()));
    const Fst aboveTwo = kit::compose(kit::difference(positive, kit::accep("1") | kit::accep("2")), cardinal);
    const Fst quarters = kit::unionOf({
        whole(kit::cross("1", "डेढ़")) + numerator(is("1")) + denominator(is("2")),
        whole(kit::cross("2", "ढाई")) + numerator(is("1")) + denominator(is("2")),
        kit::insert("साढ़े ") + whole(aboveTwo) + numerator(is("1")) + denominator(is("2")),
        kit::insert("सवा ") + whole(kit::compose(positive, cardinal)) + numerator(is("1")) + denominator(is("4")),
        kit::insert("पौने ") + whole(kit::compose(kit::compose(positive, hi.numbers.successor), cardinal)) + numerator(is("3")) +
            denominator(is("4")),
    });
    const Fst mixed = kit::weighted(quarters, -2.0F) | (whole(hi.numbers.integer) + kit::insert(" पूर्णांक ") + simple);
    return kit::optional(readSignField()) + (simple | mixed);
}

ClassGrammar cardinals(const Hindi& hi) {
    const Fst cardinal = token(group("cardinal", cardinalFields(hi)));
    const Fst ordinal = token(group("ordinal", field("integer", hi.integerDigits) + field("form", ordinalEnding())));
    const Fst decimal = token(group("decimal", decimalFields(hi)));
    const Fst fraction = token(group("fraction", fractionFields(hi)));
    const Fst dash = kit::remove("-") | kit::remove("–");
    // A number of four or more digits that is no year and one of one or two digits are no range
    // but a name and its part ("ISO-8859-15"): read one after the other.
    const Fst yearStart = kit::accep("19") | kit::accep("20");
    const Fst namePart = kit::difference(kit::repeat(hi.digit, 4, 4) + kit::closure(hi.digit), yearStart + kit::closure(hi.digit)) +
                         kit::charsOf("-–") + kit::repeat(hi.digit, 1, 2);
    // A range's ends have no leading zero, unless both are of one or two digits ("09-17"): an ID
    // «00-000000» is read digit by digit (telephones). The dash may stand apart: "2 - 36".
    const Fst anyText = kit::closure(kit::anyChar());
    const Fst dashChar = kit::charsOf("-–");
    const Fst zeroLed = hi.anyScript(kit::accep("0") + kit::plus(chars::digit()));
    const Fst shortNumber = hi.anyScript(kit::repeat(chars::digit(), 1, 2));
    const Fst ledByZero =
        kit::difference((zeroLed + dashChar + anyText) | (anyText + dashChar + zeroLed), shortNumber + dashChar + shortNumber);
    const Fst spacedDash = hi.space + dash + hi.space;
    const Fst range = kit::compose(kit::difference(anyText, namePart | ledByZero),
                                   cardinalToken(hi.integerDigits) + dash + wordToken("से") + cardinalToken(hi.integerDigits)) |
                      (cardinalToken(hi.positiveDigits) + spacedDash + wordToken("से") + cardinalToken(hi.positiveDigits));
    const Fst nameAndPart =
        kit::optional(tags::nameToken(kit::plus(chars::asciiLetter())) + dash) +
        kit::compose(namePart, cardinalToken(hi.integerDigits) + dash + cardinalToken(hi.integerDigits));
    // A number after «#» is a number in a list or a series: नंबर एक.
    const Fst numbered = kit::remove("#") + wordToken("नंबर") + cardinalToken(hi.integerDigits);
    const Fst part = cardinalToken(kit::plus(hi.digit));
    const Fst nextPart = kit::remove(".") + wordToken("दशमलव") + part;
    // A series of versions ends in "x" ("3.x").
    const Fst series = part + kit::closure(nextPart) + kit::remove(".") + wordToken("दशमलव") + tags::nameToken(kit::accep("x"));
    const Fst dotted = (part + nextPart + kit::plus(nextPart)) | series;
    // Two dots between two numbers make a range: "(1..30)" एक से तीस.
    const Fst dotRange = cardinal + kit::remove("..") + wordToken("से") + cardinal;
    // Two versions or years apart by a slash, one of them a year, are no fraction: "ऑफिस 97/2000"
    // ऑफिस सत्तानबे स्लैश दो हज़ार.
    const Fst yearNumber = hi.anyScript(kit::accep("19") | kit::accep("20")) + kit::repeat(hi.digit, 2, 2);
    const Fst versionNumber = kit::repeat(hi.digit, 2, 2) | yearNumber;
    const Fst slash = kit::remove("/") + wordToken("स्लैश");
    const Fst versions = kit::compose((yearNumber + kit::accep("/") + versionNumber) | (versionNumber + kit::accep("/") + yearNumber),
                                      cardinalToken(kit::plus(hi.digit)) + slash + cardinalToken(kit::plus(hi.digit)));
    // A power of ten, its sign kept: "6.5E-5" छह दशमलव पाँच गुणा दस की घात माइनस पाँच; a point in the
    // number or a sign in the exponent tells it from a word of hexadecimal digits ("13e1").
    const Fst scientific =
        numbers::powerOfTen(cardinal, decimal, token(group("cardinal", kit::optional(signField(hi)) + field("integer", kit::plus(hi.digit)))),
                            token(group("cardinal", signField(hi) + field("integer", kit::plus(hi.digit)))),
                            wordToken("गुणा दस की घात"), kit::accep(""));

    const NumberReadings& numbers = hi.numbers;
    const Fst readOrdinal = kit::unionOf({
        readField("integer", numbers.ordinal) + readFixedField("form", "masculine"),
        readField("integer", numbers.ordinalFeminine) + readFixedField("form", "feminine"),
        readField("integer", numbers.ordinalOblique) + readFixedField("form", "oblique"),
    });

    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(cardinal, Weights::number),
        kit::weighted(ordinal | decimal | fraction | dotted | numbered | scientific, Weights::specific),
        kit::weighted(versions, Weights::specific - 0.01F),
        kit::weighted(range | nameAndPart | dotRange, Weights::range),
    });
    grammar.verbalize = kit::unionOf({
        readToken(readGroup("cardinal", readCardinalFields(hi))),
        readToken(readGroup("ordinal", readOrdinal)),
        readToken(readGroup("decimal", readDecimalFields(hi))),
        readToken(readGroup("fraction", readFractionFields(hi))),
    });
    return grammar;
}

}  // namespace textnorm::grammars::hi
