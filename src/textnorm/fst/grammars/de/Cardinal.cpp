// Cardinal numbers: «1234567», «1.234.567», «-12» and runs of digits that are no number
// («007», a 20-digit code), which are read digit by digit.

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

namespace {

// Spells digits as German number words and supplies number readers for the other classes.
// belowThousand handles up to three digits, groupWords adds the magnitude, and numberWords joins
// the groups. A final one stays open as «ein» plus einMark; readGender may append a gender mark,
// and einEndings, run last over the verbalized text, turns the marks into «s», «e» or nothing. On
// the classify side, cardinal writes a following noun's gender into the token.
constexpr std::array<const char*, 20> units = {"",       "eins",     "zwei",     "drei",      "vier",
                                               "fünf",   "sechs",    "sieben",   "acht",      "neun",
                                               "zehn",   "elf",      "zwölf",    "dreizehn",  "vierzehn",
                                               "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
// Indexes 0 and 1 are blank because belowThousand takes everything under 20 from units.
constexpr std::array<const char*, 10> tens = {"",        "",        "zwanzig", "dreißig", "vierzig",
                                              "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig"};
// Million and up, singular and plural, from the millions on.
constexpr std::array<std::array<const char*, 2>, 3> large = {{{"Million", "Millionen"},
                                                              {"Milliarde", "Milliarden"},
                                                              {"Billion", "Billionen"}}};

// «tausend» is joined to its count, while the million words are set off by spaces: 2001000 gives
// «zwei Millionen » and «eintausend». Only magnitude 0 carries einMark, since only a last «ein»
// can agree with what follows. The table large ends at magnitude 4.
std::string groupWords(const numbers::Group& group) {
    if (group.value == 0) return "";
    if (group.magnitude == 0) return belowThousand(group.value, std::string("ein").append(einMark));
    if (group.magnitude == 1) return belowThousand(group.value, "ein") + "tausend";
    const auto& names = large[static_cast<std::size_t>(group.magnitude - 2)];
    if (group.value == 1) return std::string("eine ") + names[0] + " ";
    return belowThousand(group.value, "eine") + " " + names[1] + " ";
}


// The digits of numbers whose last word is «eins», «ein» or «eine»: 1, 101, 2001 (not 11 or 21).
Fst endingInOne() {
    // Composing with integerDigits bounds the length that the closure leaves open. 1001 passes; 11
    // fails because it does not end in «01».
    static const Fst digits = kit::optimize(kit::compose(numbers::integerDigits(maxDigits),
                                                         kit::accep("1") | (kit::closure(chars::digit()) + kit::accep("01"))));
    return digits;
}

}  // namespace

// The word in one is used only when 1 remains after the hundreds: 101 with «eine» gives
// «einhunderteine», but 21 gives «einundzwanzig». 0 gives an empty string, so callers supply
// «null» themselves.
std::string belowThousand(int n, std::string_view one) {
    std::string out;
    if (n >= 100) {
        out += n / 100 == 1 ? "ein" : units[static_cast<std::size_t>(n / 100)];
        out += "hundert";
        n %= 100;
    }
    if (n == 0) return out;
    if (n == 1) return out.append(one);
    if (n < 20) return out + units[static_cast<std::size_t>(n)];
    if (n % 10 != 0) out += std::string(n % 10 == 1 ? "ein" : units[static_cast<std::size_t>(n % 10)]) + "und";
    return out + tens[static_cast<std::size_t>(n / 10)];
}

Fst numberWords() {
    static const Fst words = kit::optimize(kit::cross("0", "null") | numbers::spelledGroups(maxDigits / 3, groupWords));
    return words;
}

Fst einEndings() {
    const Fst plain = kit::copyByte([](unsigned char b) { return b < 0xFD; });
    const Fst ein = kit::remove(einMark);
    // einMark becomes «s» only together with a plain byte after it, or at the end of the text;
    // without that condition it could also become «s» before a gender mark. So einMark and
    // feminineMark give «eine», and einMark before a space gives «eins». Gender marks without
    // einMark are dropped.
    const Fst step = kit::unionOf({plain, ein + kit::cross(feminineMark, "e"), ein + kit::remove(masculineMark),
                                   kit::remove(feminineMark), kit::remove(masculineMark), kit::cross(einMark, "s") + plain});
    return kit::optimize(kit::closure(step) + kit::optional(kit::cross(einMark, "s")));
}

Fst smallNumberWords(int last, std::string_view one) {
    std::vector<kit::MapEntry> entries{{"0", "null"}};
    // Only the entry for 1 takes the given word; 101 still ends in «eins», and no einMark is
    // written.
    for (int n = 1; n <= last; ++n) entries.push_back({std::to_string(n), belowThousand(n, n == 1 ? one : "eins")});
    return kit::stringMap(entries);
}

Fst digitWords(int minDigits) {
    static const std::array<std::string, 10> names = {"null", "eins",   "zwei", "drei", "vier",
                                                      "fünf", "sechs", "sieben", "acht", "neun"};
    return numbers::digitByDigit(names, minDigits);
}

Fst readGender() {
    static const Fst gender = kit::optimize(tags::readField(
        "gender", kit::cross("feminine", feminineMark) | kit::cross("masculine", masculineMark) | kit::cross("neuter", masculineMark)));
    return gender;
}

std::map<std::string, Fst> numberReadings() {
    const Fst padded = kit::remove("0") + chars::nonZeroDigit();
    std::vector<kit::MapEntry> hours;
    for (int n = 0; n <= 24; ++n) {
        // This «ein» carries no einMark, so einEndings leaves it without an «s».
        const std::string words = n == 0 ? "null" : belowThousand(n, "ein");
        hours.push_back({std::to_string(n), words});
        if (n < 10) hours.push_back({"0" + std::to_string(n), words});
    }
    return {{"number", numberWords()},
            {"digits", digitWords()},
            {"ordinal", kit::optimize(ordinalStem() | kit::compose(padded, ordinalStem()))},
            {"year", yearWords()},
            {"hours", kit::stringMap(hours)},
            {"zero", kit::cross("0", "")}};
}

namespace {

// A capitalized noun after a count ending in one, as its name token, for each gender the count takes.
struct CountedNoun {
    Fst noun;
    // Must be one of the values readGender reads, or the token has no reading.
    const char* gender;
};

std::vector<CountedNoun> countedNouns(const GeneratorContext& context) {
    const classes::NounsByGender nouns = classes::nounsByGender(context, nounWord());
    return {{tags::nameToken(nouns.feminine), "feminine"},
            {tags::nameToken(nouns.masculine), "masculine"},
            {tags::nameToken(nouns.neuter), "neuter"}};
}

}  // namespace

ClassGrammar cardinal(const GeneratorContext& context) {
    // A count whose last word is «ein» agrees with the noun after it: «eine Frau», «ein Mann»,
    // «einhunderteine Frauen».
    std::vector<Fst> pieces = classes::cardinalPieces();
    for (const CountedNoun& counted : countedNouns(context)) {
        // For «101 Frauen» the token holds 101 and the gender feminine; the verbalizer then forms
        // «einhundertein», einMark and feminineMark, which end as «einhunderteine».
        pieces.push_back(kit::weighted(tags::token(classes::numberField(kit::compose(writtenInteger(), endingInOne())) +
                                                   tags::fixedField("gender", counted.gender)) +
                                           chars::dropSpaces() + counted.noun,
                                       sentence::followingWordWeight));
    }
    // The group reader is empty because these tokens hold only a number field, and the tails read
    // what may follow it.
    return {pieces,
            Fst(),
            {},
            {{"number", kit::accep("")}, {"number", readGender()}, {"digits", tags::readFixedField("spelled", "true")}}};
}

}  // namespace textnorm::grammars::de
