// Cardinal numbers: «1234567», «1.234.567», «1 234 567», «-12», runs of digits that are no
// number («007», a 20-digit code), read digit by digit, and counts before a noun, which agree
// with it: «21 años» → «veintiún años», «21 personas» → «veintiuna personas».

#include <array>
#include <map>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

namespace {

constexpr std::array<const char*, 30> units = {
    "",          "uno",        "dos",       "tres",       "cuatro",     "cinco",     "seis",       "siete",
    "ocho",      "nueve",      "diez",      "once",       "doce",       "trece",      "catorce",    "quince",
    "dieciséis", "diecisiete", "dieciocho", "diecinueve", "veinte",     "veintiuno", "veintidós",  "veintitrés",
    "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
constexpr std::array<const char*, 10> tens = {"",          "",          "",      "treinta", "cuarenta",
                                              "cincuenta", "sesenta",   "setenta", "ochenta", "noventa"};
// The hundreds from 200 on, without their ending («-os», «-as»).
constexpr std::array<const char*, 10> hundreds = {"",          "",           "doscient", "trescient", "cuatrocient",
                                                  "quinient",  "seiscient",  "setecient", "ochocient", "novecient"};

// A final «uno» as the form asks.
std::string one(Form form) { return form == Form::alone ? "uno" : form == Form::masculine ? "un" : "una"; }

// A group before «mil»: its hundreds agree, a final one is «un» («veintiún mil»).
std::string thousands(int v, Form form) {
    if (form != Form::feminine || v < 200) return belowThousand(v, Form::masculine);
    const std::string hundred = belowThousand(v - v % 100, Form::feminine);
    return v % 100 == 0 ? hundred : hundred + " " + belowThousand(v % 100, Form::masculine);
}

// The words of a group of three digits in a number whose last group reads in `form`. Groups
// above the last agree only in their hundreds («doscientas mil personas»); a final one before
// «mil», «millones» or «billones» is «un» («veintiún mil»).
std::string groupWords(const numbers::Group& group, Form form) {
    const int v = group.value;
    switch (group.magnitude) {
        case 0: return v == 0 ? "" : belowThousand(v, form);
        case 1:
            if (v == 0) return "";
            if (v == 1) return "mil ";
            return thousands(v, form) + " mil ";
        case 2:
            // The millions, after any thousands of millions («mil millones», «dos mil un millones»).
            if (v == 0) return group.previousNonZero ? "millones " : "";
            if (v == 1 && !group.previousNonZero) return "un millón ";
            return belowThousand(v, Form::masculine) + " millones ";
        case 3:
            if (v == 0) return "";
            return v == 1 ? "mil " : belowThousand(v, Form::masculine) + " mil ";
        default:
            if (v == 0) return "";
            return v == 1 ? "un billón " : belowThousand(v, Form::masculine) + " billones ";
    }
}

}  // namespace

std::string belowThousand(int n, Form form) {
    std::string out;
    if (n == 100) return "cien";
    if (n > 100) {
        out = n / 100 == 1 ? "ciento" : std::string(hundreds[static_cast<std::size_t>(n / 100)]) +
                                            (form == Form::feminine ? "as" : "os");
        n %= 100;
        if (n == 0) return out;
        out += " ";
    }
    if (n == 1) return out + one(form);
    if (n == 21) return out + (form == Form::alone ? "veintiuno" : form == Form::masculine ? "veintiún" : "veintiuna");
    if (n < 30) return out + units[static_cast<std::size_t>(n)];
    out += tens[static_cast<std::size_t>(n / 10)];
    if (n % 10 == 0) return out;
    return out + " y " + (n % 10 == 1 ? one(form) : units[static_cast<std::size_t>(n % 10)]);
}

Fst numberWords(Form form) {
    static const std::array<Fst, 3> words = [] {
        std::array<Fst, 3> out;
        for (const Form f : {Form::alone, Form::masculine, Form::feminine}) {
            out[static_cast<std::size_t>(f)] = kit::optimize(
                kit::cross("0", "cero") |
                numbers::spelledGroups(maxDigits / 3, [f](const numbers::Group& group) { return groupWords(group, f); }));
        }
        return out;
    }();
    return words[static_cast<std::size_t>(form)];
}

Fst countWords(Form form) {
    // «de» comes after «millón» or «millones» when nothing follows them.
    const Fst wholeMillions = chars::nonZeroDigit() + kit::repeat(chars::digit(), 0, maxDigits - 7) + kit::accep("000000");
    const Fst others = kit::difference(numbers::integerDigits(maxDigits), wholeMillions);
    return kit::optimize(kit::compose(others, numberWords(form)) |
                         (kit::compose(wholeMillions, numberWords(form)) + kit::insert(" de")));
}

Fst smallNumberWords(int last, Form form) {
    std::vector<kit::MapEntry> entries{{"0", "cero"}};
    for (int n = 1; n <= last; ++n) entries.push_back({std::to_string(n), belowThousand(n, form)});
    return kit::stringMap(entries);
}

Fst digitWords(int minDigits) {
    static const std::array<std::string, 10> names = {"cero",  "uno",  "dos",  "tres", "cuatro",
                                                      "cinco", "seis", "siete", "ocho", "nueve"};
    return numbers::digitByDigit(names, minDigits);
}

std::map<std::string, Fst> numberReadings() {
    // «03» and «3» alike.
    const auto padded = [](int first, int last, const Fst& words) {
        return kit::optimize(kit::compose(numbers::numberRange(first, last, numbers::Padding::optional), words));
    };
    return {{"number", numberWords()},
            {"masculine", countWords(Form::masculine)},
            {"feminine", countWords(Form::feminine)},
            {"digits", digitWords()},
            {"ordinal o", ordinalWords(OrdinalForm::masculine)},
            {"ordinal a", ordinalWords(OrdinalForm::feminine)},
            {"ordinal er", ordinalWords(OrdinalForm::shortened)},
            {"ordinal os", ordinalWords(OrdinalForm::masculinePlural)},
            {"ordinal as", ordinalWords(OrdinalForm::femininePlural)},
            {"day", padded(1, 31, smallNumberWords(31))},
            {"first day", kit::cross("1", "primero")},
            {"hours", padded(0, 24, smallNumberWords(24, Form::feminine))},
            {"zero", kit::cross("0", "")}};
}

namespace {

// A word in lower case after a count, as its name token, for the written counts and the gender
// it takes.
struct CountedNoun {
    Fst counts;
    Fst noun;
    const char* gender;
};

// After «1» a singular noun: listed, or with an ending of its gender; after any other count a
// plural, feminine by an ending or the list, else masculine (noun_genders.tsv).
std::vector<CountedNoun> countedNouns(const GeneratorContext& context) {
    std::map<std::string, std::vector<Fst>> rows;
    for (const auto& row : context.rows("noun_genders.tsv", 2)) rows[row[0]].push_back(kit::accep(row[1]));
    const auto any = [&rows](const char* kind) { return kit::unionOf(rows[kind]); };
    const Fst letters = kit::closure(chars::letter());
    const Fst lower = kit::optimize(chars::asciiLower() | kit::charsOf("áéíóúüñ"));
    const Fst notNouns = any("other") | (letters + any("other ending"));
    const Fst words = kit::optimize(kit::difference(lower + letters, notNouns));
    const Fst feminineEnding = kit::compose(words, letters + any("ending"));
    const Fst masculineListed = any("masculine");
    const Fst feminine = kit::optimize(kit::difference(feminineEnding, masculineListed) | any("feminine"));
    const Fst singularMasculine =
        kit::optimize(kit::difference(masculineListed | kit::compose(words, letters + any("masculine ending")), feminine));
    const Fst plural = kit::compose(words, letters + kit::accep("s"));
    const Fst one = kit::accep("1");
    const Fst others = kit::difference(kit::projectInput(writtenInteger()), one);
    return {{one, tags::nameToken(kit::compose(kit::difference(kit::closure(kit::anyChar()), plural), feminine)), "feminine"},
            {one, tags::nameToken(singularMasculine), "masculine"},
            {others, tags::nameToken(kit::compose(plural, feminine)), "feminine"},
            {others, tags::nameToken(kit::optimize(kit::difference(plural, feminine))), "masculine"}};
}

}  // namespace

ClassGrammar cardinal(const GeneratorContext& context) {
    // A count before a noun agrees with it. A unit or a symbol after the number is the
    // measure's, which costs less.
    std::vector<Fst> pieces = classes::cardinalPieces();
    // A count of nouns is never negative: «de -1 indica» is a value.
    for (const CountedNoun& counted : countedNouns(context)) {
        const Fst count = classes::numberField(kit::compose(counted.counts, writtenInteger()));
        pieces.push_back(kit::weighted(tags::token(count + tags::fixedField("gender", counted.gender)) + chars::dropSpaces() + counted.noun,
                                       sentence::followingWordWeight));
    }
    return {pieces,
            Fst(),
            {},
            {{"number", kit::accep("")},
             {"masculine", tags::readFixedField("gender", "masculine")},
             {"feminine", tags::readFixedField("gender", "feminine")},
             {"digits", tags::readFixedField("spelled", "true")}}};
}

}  // namespace textnorm::grammars::es
