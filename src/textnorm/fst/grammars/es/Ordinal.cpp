// Ordinals as written in Spanish: «1.º», «1.ª», «3.er», «2.os», «2.as», «1º», «21ª» →
// «primero», «primera», «tercer», «segundos», «segundas», «primero», «vigésima primera».

#include <array>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

namespace {

// Indexed by digit, like the two tables below; entry 0 is a filler, since zero digits are skipped.
// The words are masculine singular and end in «o», which inflected() relies on when it replaces
// the last letter.
constexpr std::array<const char*, 10> unitWords = {"",      "primero", "segundo", "tercero", "cuarto",
                                                   "quinto", "sexto",  "séptimo", "octavo",  "noveno"};
// «décimo» serves 10 alone, because 11 to 19 are written as one word.
constexpr std::array<const char*, 10> tenWords = {"",           "décimo",     "vigésimo",  "trigésimo",  "cuadragésimo",
                                                  "quincuagésimo", "sexagésimo", "septuagésimo", "octogésimo", "nonagésimo"};
constexpr std::array<const char*, 10> hundredWords = {"",               "centésimo",     "ducentésimo",
                                                      "tricentésimo",   "cuadringentésimo", "quingentésimo",
                                                      "sexcentésimo",   "septingentésimo", "octingentésimo",
                                                      "noningentésimo"};

// A masculine ordinal word in `form`; only a final «primero» or «tercero» shortens.
std::string inflected(std::string word, OrdinalForm form, bool last) {
    // The final «o» is a single byte in UTF-8, so replacing or dropping the last byte is correct
    // even in words with accents.
    switch (form) {
        case OrdinalForm::masculine: return word;
        case OrdinalForm::feminine: return word.replace(word.size() - 1, 1, "a");
        case OrdinalForm::masculinePlural: return word + "s";
        case OrdinalForm::femininePlural: return word.replace(word.size() - 1, 1, "as");
        case OrdinalForm::shortened:
            // The test looks at the end of the word, so compounds shorten too: «decimotercero»
            // gives «decimotercer». Other words stay as they are, as in «vigésimo primer».
            if (last && (word.ends_with("primero") || word.ends_with("tercero"))) word.pop_back();
            return word;
    }
    return word;
}

// 1 to 999 as ordinal words, each in `form`.
std::string ordinalBelowThousand(int n, OrdinalForm form) {
    // The words are gathered before they are inflected, because the shortened form depends on
    // which one is last. `n` must be below 1000, or the index into the hundreds runs past the
    // table.
    std::vector<std::string> words;
    if (n >= 100) words.push_back(hundredWords[static_cast<std::size_t>(n / 100)]);
    const int rest = n % 100;
    // 10 goes to the other branch, so `rest - 10` is 1 to 9 and `unit` is never empty.
    if (rest > 10 && rest < 20) {
        // «decimoprimero», «decimoctavo».
        const std::string unit = unitWords[static_cast<std::size_t>(rest - 10)];
        // Of the units just «octavo» starts with «o», and the two vowels merge: 18 is
        // «decimoctavo», 13 «decimotercero».
        words.push_back(unit.front() == 'o' ? "decim" + unit : "decimo" + unit);
    } else {
        if (rest >= 10) words.push_back(tenWords[static_cast<std::size_t>(rest / 10)]);
        if (rest % 10 != 0) words.push_back(unitWords[static_cast<std::size_t>(rest % 10)]);
    }
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += " ";
        // Every word takes the gender and number: 121 in the feminine is «centésima vigésima
        // primera».
        out += inflected(words[i], form, i + 1 == words.size());
    }
    return out;
}

// Any group above the last is read as thousands, which holds because ordinalWords() asks for two
// groups.
std::string ordinalGroupWords(const numbers::Group& group, OrdinalForm form) {
    if (group.value == 0) return "";
    if (group.magnitude == 0) return ordinalBelowThousand(group.value, form);
    // «milésimo», «dos milésimo», «veintiún milésimo».
    const std::string count = group.value == 1 ? "" : belowThousand(group.value, Form::masculine) + " ";
    // The count before «milésimo» stays a masculine cardinal and is left out for 1. The space is
    // added when lower digits follow: 2001 is «dos milésimo» and then «primero».
    return count + inflected("milésimo", form, !group.lowerNonZero) + (group.lowerNonZero ? " " : "");
}

// An ordinal's number as written, below a million.
Fst writtenOrdinal() {
    // Six digits are the two groups of three that ordinalWords() can spell; the two limits must
    // change together.
    static const Fst written = kit::optimize(kit::compose(writtenInteger(), numbers::integerDigits(6)));
    return written;
}

}  // namespace

// Builds the grammar of a form on its first request and keeps it. The enum value is the index, so
// OrdinalForm must stay within five values counted from 0.
Fst ordinalWords(OrdinalForm form) {
    static std::array<Fst, 5> built;
    static std::array<bool, 5> done{};
    const auto index = static_cast<std::size_t>(form);
    if (!done[index]) {
        built[index] = numbers::spelledGroups(2, [form](const numbers::Group& group) { return ordinalGroupWords(group, form); });
        done[index] = true;
    }
    return built[index];
}

// A piece keeps the number and its ending, and the words come from the «ordinal …» number
// readings: «21.ª» becomes 21 with ending «a», read «vigésima primera».
ClassGrammar ordinal(const GeneratorContext&) {
    const Fst digits = kit::charsOf("0123456789");
    // «.er» only after a number whose reading ends in «primero» or «tercero».
    const Fst endsShort = kit::difference(kit::closure(digits) + kit::charsOf("13"),
                                          kit::closure(digits) + (kit::accep("11") | kit::accep("13")));
    // The point is optional and dropped, so «1.º» and «1º» give the same token.
    const Fst indicator = kit::optional(kit::remove("."));
    // Whatever mark is written, the field stores the plain `ending`, «o» for «º», which the tails
    // then look for.
    const auto piece = [&](const Fst& number, std::initializer_list<const char*> written, const char* ending) {
        std::vector<Fst> marks;
        for (const char* w : written) marks.push_back(kit::accep(w));
        return tags::token(classes::numberField(number) + indicator +
                           tags::group("ordinal", tags::field("ending", kit::cross(kit::unionOf(marks), kit::accep(ending)))));
    };
    const Fst any = writtenOrdinal();
    // The composition tests the digits after writtenOrdinal() has normalized them: «23.er» passes,
    // «12.er» and «13.er» do not.
    const Fst shortened = kit::compose(writtenOrdinal(), endsShort);
    const std::vector<Fst> pieces{piece(any, {"º"}, "o"), piece(any, {"ª"}, "a"), piece(shortened, {"er"}, "er"),
                                    piece(any, {"os"}, "os"), piece(any, {"as"}, "as")};

    std::vector<classes::NumberTail> tails;
    // These endings must match those of the pieces above and, after «ordinal », the keys in
    // numberReadings().
    for (const char* ending : {"o", "a", "er", "os", "as"}) {
        tails.push_back({std::string("ordinal ") + ending, tags::readGroup("ordinal", tags::readFixedField("ending", ending))});
    }
    // No separate verbalizer is given, since the tails read the ordinal group after its number.
    return {pieces, Fst(), {}, tails};
}

}  // namespace textnorm::grammars::es
