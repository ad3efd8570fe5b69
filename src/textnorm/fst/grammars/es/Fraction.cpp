// Fractions: «1/2» → «un medio», «3/4» → «tres cuartos», «2 1/2» → «dos y medio», «1/20» →
// «un veinteavo», the fraction characters («½», «3¼»), and «5/37» → «cinco sobre treinta y
// siete» where the denominator has no usual name.

#include "textnorm/fst/grammars/common/Fractions.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

namespace {

// Denominators with a name of their own, in the singular.
const std::vector<std::pair<const char*, const char*>>& partNames() {
    // A denominator listed here is automatically taken out of the «sobre» reading below, so a new
    // name needs no other change. The names must end in a vowel, because parts() forms the plural
    // by adding «s».
    static const std::vector<std::pair<const char*, const char*>> names = {
        {"2", "medio"},       {"3", "tercio"},         {"4", "cuarto"},         {"5", "quinto"},
        {"6", "sexto"},       {"7", "séptimo"},        {"8", "octavo"},         {"9", "noveno"},
        {"10", "décimo"},     {"11", "onceavo"},       {"12", "doceavo"},       {"13", "treceavo"},
        {"14", "catorceavo"}, {"15", "quinceavo"},     {"16", "dieciseisavo"},  {"17", "diecisieteavo"},
        {"18", "dieciochoavo"}, {"19", "diecinueveavo"}, {"20", "veinteavo"},   {"30", "treintavo"},
        {"40", "cuarentavo"}, {"50", "cincuentavo"},   {"60", "sesentavo"},     {"70", "setentavo"},
        {"80", "ochentavo"},  {"90", "noventavo"},     {"100", "centésimo"},    {"1000", "milésimo"}};
    return names;
}

// Maps denominator digits to their name: «4» gives «cuarto», or «cuartos» when plural.
Fst parts(bool plural) {
    std::vector<kit::MapEntry> entries;
    for (const auto& [digits, name] : partNames()) entries.push_back({digits, plural ? std::string(name) + "s" : name});
    return kit::stringMap(entries);
}

}  // namespace

// A numerator or whole number that stands in a number field is said by the number readings, and
// the tails read the rest of the fraction. `read` covers a group that holds its own numerator, as
// the part after a whole number does.
ClassGrammar fraction(const GeneratorContext&) {
    // Denominators to 9999: «1/1000» un milésimo.
    const Fst piece = tags::token(fractions::fractionFields(writtenInteger(), 4));

    const Fst small = numbers::integerDigits(3);
    // From 2 to 9999, the same four digits that the piece allows. 0 and 1 have no name in the
    // table either, so «3/1» gets no reading.
    const Fst denominator = kit::difference(numbers::integerDigits(4), kit::accep("0") | kit::accep("1"));

    const Fst named = kit::projectInput(parts(false));
    const Fst notOne = kit::difference(small, kit::accep("1"));
    // Without taking out the named ones, «3/4» could also be read «tres sobre cuatro».
    const Fst unnamed = kit::compose(kit::difference(denominator, named), numberWords());
    // A tail does not see the numerator in front of it, so this mark tells «un cuarto» from «tres
    // cuartos». The «sobre» tail takes it as optional, since its words are the same either way.
    const Fst plural = tags::readFixedField("plural", "true");
    // For «1/4» this gives «un cuarto»; the next reading leaves out 1, so «un cuartos» cannot
    // arise.
    const Fst numeratorOne = tags::readField("numerator", kit::cross("1", "un")) + kit::insert(" ") +
                             tags::readField("denominator", parts(false));
    // The numerator agrees with a masculine noun: «21/100» is «veintiún centésimos».
    const Fst numeratorOther = tags::readField("numerator", kit::compose(notOne, smallNumberWords(999, Form::masculine))) +
                               kit::insert(" ") + tags::readField("denominator", parts(true));
    // No noun follows the numerator here, so it keeps its full form: «1/37» is «uno sobre treinta
    // y siete».
    const Fst over = tags::readField("numerator", smallNumberWords(999)) + kit::insert(" sobre ") +
                     tags::readField("denominator", unnamed);
    // After a whole number a half drops its «un»: «2 1/2» is «dos y medio». `read` accepts 1 over
    // 2 as well, and the weight on it in the last tail makes this one win over «dos y un medio».
    const Fst half = tags::readField("numerator", kit::cross("1", "medio")) + tags::readFixedField("denominator", "2");
    const Fst read = kit::unionOf({numeratorOne, numeratorOther, over});
    // After the number field: the numerator («1/2» un medio, «3/4» tres cuartos, «5/37» cinco
    // sobre treinta y siete) or the whole part («2 1/2» dos y medio).
    const std::vector<classes::NumberTail> tails = {
        {"masculine", tags::readGroup("fraction", kit::insert(" ") + tags::readField("denominator", parts(false)))},
        {"masculine", tags::readGroup("fraction", kit::insert(" ") + tags::readField("denominator", parts(true)) + plural)},
        {"number", tags::readGroup("fraction", kit::insert(" sobre ") + tags::readField("denominator", unnamed) + kit::optional(plural))},
        {"number", tags::readGroup("fraction", kit::insert(" y ") + (half | kit::weighted(read, 0.5F)))},
    };
    return {{piece}, tags::readGroup("fraction", read), {}, tails};
}

}  // namespace textnorm::grammars::es
