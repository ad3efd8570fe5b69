// Cardinal numbers: «1234567», «1 234 567», «1.234.567», «-12» and runs of digits that are no
// number («007», a 20-digit code), which are read digit by digit; «une» before a feminine noun
// («vingt et une personnes»).

#include <array>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

namespace {

// Turns digits into French words and builds the classify pieces and readers for cardinal numbers.
// Spelling runs from the top down: spelled works on groups of three digits, groupWords adds the
// scale word, and belowThousand and belowHundred spell the group's value. The word for a final
// one, «un» or «une», is passed down as a parameter and reaches only the lowest group. On the
// classify side, cardinal looks at the following noun and writes a gender field, which its tails
// then match to a reading from numberReadings.
constexpr std::array<const char*, 17> units = {"",     "un",   "deux",  "trois",  "quatre",   "cinq",
                                               "six",  "sept", "huit",  "neuf",   "dix",      "onze",
                                               "douze", "treize", "quatorze", "quinze", "seize"};
// Indexed by n / 10, so the first two entries only fill places. The table stops at sixty because
// seventy to ninety-nine are built on sixty and eighty.
constexpr std::array<const char*, 7> tens = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};
// From the millions on, singular and plural: nouns, so «deux cents millions».
constexpr std::array<std::array<const char*, 2>, 3> large = {{{"million", "millions"},
                                                              {"milliard", "milliards"},
                                                              {"billion", "billions"}}};

// Takes 0 to 99; 0 gives an empty string. `plural` decides only the s of «quatre-vingts», and
// `one` replaces a final «un», so 21 with "une" is «vingt et une».
std::string belowHundred(int n, bool plural, std::string_view one) {
    if (n == 1) return std::string(one);
    if (n < 17) return units[static_cast<std::size_t>(n)];
    if (n < 20) return std::string("dix-") + units[static_cast<std::size_t>(n - 10)];
    if (n < 70) {
        const std::string ten = tens[static_cast<std::size_t>(n / 10)];
        if (n % 10 == 0) return ten;
        if (n % 10 == 1) return ten + " et " + std::string(one);
        return ten + "-" + units[static_cast<std::size_t>(n % 10)];
    }
    // The seventies count on from sixty: 77 becomes «soixante-» plus the words for 17,
    // «soixante-dix-sept». 71 is apart because it takes «et»; 81 and 91 below do not.
    if (n < 80) return n == 71 ? "soixante et onze" : "soixante-" + belowHundred(n - 60, plural, one);
    if (n == 80) return plural ? "quatre-vingts" : "quatre-vingt";
    return "quatre-vingt-" + belowHundred(n - 80, plural, one);
}

// Words for one group of three digits. Groups above the lowest end in a space to separate them
// from what follows; a zero group adds nothing, so 1000005 has no «mille».
std::string groupWords(const numbers::Group& group, std::string_view one) {
    if (group.value == 0) return "";
    if (group.magnitude == 0) return belowThousand(group.value, true, one);
    // «mille» is invariable and takes no «un»; «quatre-vingt mille», «deux cent mille».
    if (group.magnitude == 1) return (group.value == 1 ? std::string("mille") : belowThousand(group.value, false) + " mille") + " ";
    // Magnitude 2 is the first row of `large`, which has three rows, so a magnitude above 4 would
    // index past its end.
    const auto& names = large[static_cast<std::size_t>(group.magnitude - 2)];
    if (group.value == 1) return std::string("un ") + names[0] + " ";
    return belowThousand(group.value, true) + " " + names[1] + " ";
}

// Zero needs its own entry since groupWords gives nothing for it. The lambda captures an owned
// string, not the view, so it does not depend on the caller's storage.
Fst spelled(std::string_view one) {
    const std::string final(one);
    return kit::optimize(kit::cross("0", "zéro") |
                         numbers::spelledGroups(maxDigits / 3, [final](const numbers::Group& g) { return groupWords(g, final); }));
}

// The first letters of words before which «de» elides to «d'».
constexpr std::array<std::string_view, 15> elidingStarts = {"a", "e", "i", "o", "u", "y", "h", "é",
                                                           "è", "ê", "à", "â", "î", "ô", "œ"};

}  // namespace

std::string belowThousand(int n, bool plural, std::string_view one) {
    const int hundreds = n / 100;
    const int rest = n % 100;
    if (hundreds == 0) return belowHundred(rest, plural, one);
    std::string out = hundreds == 1 ? "cent" : std::string(units[static_cast<std::size_t>(hundreds)]) + " cent";
    // «cent» takes its s only when multiplied and last: 200 is «deux cents», 201 «deux cent un»,
    // and 200 before «mille» (plural false) «deux cent».
    if (rest == 0) return hundreds > 1 && plural ? out + "s" : out;
    return out + " " + belowHundred(rest, plural, one);
}

// The two usual forms are built once and kept; any other `one` builds a new grammar on each call.
Fst numberWords(std::string_view one) {
    static const Fst masculine = spelled("un");
    static const Fst feminine = spelled("une");
    return one == "une" ? feminine : one == "un" ? masculine : spelled(one);
}

Fst digitWords(int minDigits) {
    static const std::array<std::string, 10> names = {"zéro", "un",  "deux", "trois", "quatre",
                                                      "cinq", "six", "sept", "huit",  "neuf"};
    return numbers::digitByDigit(names, minDigits);
}

// Accepts 7 to maxDigits digits ending in six zeros: 2000000 passes, 2500000 does not.
Fst wholeMillions() {
    return kit::optimize(chars::nonZeroDigit() + kit::repeat(chars::digit(), 0, maxDigits - 7) + kit::accep("000000"));
}

std::string deBefore(std::string_view word) {
    // Compares as many bytes as each start has, since the accented letters take more than one byte
    // in UTF-8. An empty word matches none and gets «de ».
    for (const std::string_view start : elidingStarts) {
        if (word.substr(0, start.size()) == start) return "d'";
    }
    return "de ";
}

std::map<std::string, Fst> numberReadings() {
    const Fst padded = kit::remove("0") + chars::nonZeroDigit();
    // A group of two digits reads as a number («zéro un», «quarante-cinq»), others digit by digit.
    const Fst digit = chars::digit();
    // «05» goes digit by digit to keep its zero, «45» as a number. The weight on the digit reading
    // below makes it lose to the number for two digits.
    const Fst pair = kit::compose(kit::accep("0") + digit, digitWords()) | kit::compose(chars::nonZeroDigit() + digit, numberWords());
    // 1 is taken out of the general branch so that «premier» is its only reading.
    const Fst days = kit::cross("1", "premier") | kit::compose(kit::difference(numbers::integerDigits(2), kit::accep("1")), numberWords());
    const Fst notOne = kit::difference(numbers::integerDigits(2), kit::accep("0") | kit::accep("1"));
    // 0 and 1 take the singular «heure»; the others agree in the feminine, so 21 is «vingt et une
    // heures». «00» is added separately below because `padded` needs a nonzero second digit.
    const Fst hours = kit::stringMap({{"0", "zéro heure"}, {"1", "une heure"}}) |
                      (kit::compose(notOne, numberWords("une")) + kit::insert(" heures"));
    return {{"number", numberWords()},
            {"feminine", numberWords("une")},
            {"digits", digitWords()},
            {"ordinal", ordinalWords(false)},
            {"ordinal feminine", ordinalWords(true)},
            {"day", kit::optimize(days | kit::compose(padded, days))},
            {"hours", kit::optimize(hours | kit::compose(padded, hours) | kit::cross("00", "zéro heure"))},
            {"pair", kit::optimize(pair | kit::weighted(digitWords(), 0.1F))},
            {"zero", kit::cross("0", "")}};
}

ClassGrammar cardinal(const GeneratorContext& context) {
    // A count before a feminine noun agrees with it: «une heure», «vingt et une pages».
    std::vector<Fst> endings;
    std::vector<Fst> words;
    std::vector<Fst> masculine;
    std::vector<Fst> others;
    // A first column other than the three tested kinds puts the word among the whole feminine
    // nouns.
    for (const auto& row : context.rows("noun_genders.tsv", 2)) {
        (row[0] == "ending" ? endings : row[0] == "other" ? others : row[0] == "masculine" ? masculine : words).push_back(kit::accep(row[1]));
    }
    const Fst word = kit::plus(chars::letter());
    // Masculine exceptions are removed only from the nouns found by ending; a word listed whole
    // stays feminine even if it is also listed as masculine.
    const Fst byEnding = kit::difference(kit::compose(word, kit::closure(chars::letter()) + kit::unionOf(endings)), kit::unionOf(masculine));
    const Fst feminineNoun = kit::optimize(kit::unionOf(words) | byEnding);
    // A count of nouns is never negative.
    const Fst feminine = kit::weighted(tags::token(classes::numberField(writtenInteger()) + tags::fixedField("gender", "feminine")) +
                                           chars::dropSpaces() + tags::nameToken(feminineNoun),
                                       sentence::followingWordWeight);

    // A count of whole millions takes «de» before its noun: «deux cents millions de chats»,
    // «deux millions d'habitants». (Its last word is never «un», so the noun's gender is moot.)
    const Fst noun = kit::optimize(kit::difference((chars::asciiLower() | kit::charsOf("àâçéèêëîïôûùüÿœæ")) + kit::closure(chars::letter()),
                                                   kit::unionOf(others)));
    std::vector<Fst> starts;
    for (const std::string_view start : elidingStarts) starts.push_back(kit::accep(start));
    // A subset of `noun`, built from the same starts as deBefore. Subtracting it in the «de»
    // branch below leaves each noun just one of the two forms.
    const Fst elided = kit::compose(noun, kit::unionOf(starts) + kit::closure(chars::letter()));
    // wholeMillions filters the output of writtenInteger, not the text as written.
    const Fst millions =
        tags::token(kit::optional(tags::negativeSign()) + classes::numberField(kit::compose(writtenInteger(), wholeMillions())));
    // The extra -0.05 makes this cheaper than the feminine piece, so a feminine noun after whole
    // millions still gets its «de».
    const Fst millionsOf =
        kit::weighted(millions + chars::dropSpaces() +
                          tags::nameToken((kit::insert("d'") + elided) | (kit::insert("de ") + kit::difference(noun, elided))),
                      sentence::followingWordWeight - 0.05F);

    std::vector<Fst> pieces = classes::cardinalPieces();
    pieces.insert(pieces.end(), {feminine, millionsOf});
    // The tails pair a reading with the field that calls for it: nothing more for a plain number,
    // the gender field for «une», the spelled field for digit by digit.
    return {pieces,
            Fst(),
            {},
            {{"number", kit::accep("")},
             {"feminine", tags::readFixedField("gender", "feminine")},
             {"digits", tags::readFixedField("spelled", "true")}}};
}

}  // namespace textnorm::grammars::fr
