// Ordinals: «1er» → «premier», «1re», «1ère» → «première», «3e», «3ème» → «troisième»,
// «21e» → «vingt et unième», «2nd» → «second», the plural «1ers», «3es» → «premiers»,
// «troisièmes».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

namespace {

// Splits a written ordinal into a number field and a form taken from its ending, then reads the
// two back as words. The digits are spelled in groups of three by ordinalWords, where the last
// group that is not zero carries the ordinal ending. The class's readers then match the form and
// add the plural s after those words.
bool endsWith(const std::string& text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The ordinal of a cardinal's last word: «cinq» → «cinquième», «neuf» → «neuvième», a final
// «e» or the plural s of «quatre-vingts» and «cents» dropped before «ième».
std::string ordinalOf(std::string words) {
    if (endsWith(words, "cinq")) return words + "uième";
    // The f gives way to v: «neuf» is cut to «neu» before «vième» is added.
    if (endsWith(words, "neuf")) return words.substr(0, words.size() - 1) + "vième";
    // The tests name «vingts» and «cents» because a bare final s may belong to the word: «trois»
    // keeps it in «troisième», while «deux cents» becomes «deux centième».
    if (endsWith(words, "e") || endsWith(words, "vingts") || endsWith(words, "cents")) words.pop_back();
    return words + "ième";
}

std::string ordinalGroupWords(const numbers::Group& group, bool feminine) {
    // In 5000 the units group is silent, as the thousands already carry the ending.
    if (group.value == 0) return "";
    // Thousands with something after them stay cardinal and end in a space for the next group:
    // 21003 gives «vingt et un mille » and then «troisième».
    if (group.lowerNonZero) {
        if (group.value == 1) return "mille ";
        return belowThousand(group.value, false) + " mille ";
    }
    if (group.magnitude == 1) return group.value == 1 ? "millième" : ordinalOf(belowThousand(group.value, false) + " mille");
    // «premier» is for 1 alone; in 1001 the thousands are set, so the units fall through to
    // «unième»: «mille unième».
    if (group.value == 1 && !group.higherNonZero) return feminine ? "première" : "premier";
    return ordinalOf(belowThousand(group.value, true));
}

// The number of an ordinal as written, below a million.
Fst writtenOrdinal() {
    // Six digits at most, which matches the two groups of three that ordinalWords spells.
    static const Fst written = kit::optimize(kit::compose(writtenInteger(), numbers::integerDigits(6)));
    return written;
}

}  // namespace

Fst ordinalWords(bool feminine) {
    static const Fst masculineWords =
        kit::optimize(numbers::spelledGroups(2, [](const numbers::Group& g) { return ordinalGroupWords(g, false); }));
    static const Fst feminineWords =
        kit::optimize(numbers::spelledGroups(2, [](const numbers::Group& g) { return ordinalGroupWords(g, true); }));
    return feminine ? feminineWords : masculineWords;
}

ClassGrammar ordinal(const GeneratorContext&) {
    const Fst one = classes::numberField(kit::accep("1"));
    const auto form = [](const char* name) { return tags::group("ordinal", tags::fixedField("form", name)); };
    const auto suffix = [](std::initializer_list<const char*> forms) {
        std::vector<Fst> removed;
        for (const char* written : forms) removed.push_back(kit::remove(written));
        return kit::unionOf(removed);
    };
    // 1 is left out so that it goes only with its own endings above; «1e» therefore matches none
    // of these forms.
    const Fst others = classes::numberField(kit::compose(writtenOrdinal(), kit::difference(numbers::integerDigits(6), kit::accep("1"))));
    const Fst fields = kit::unionOf({
        one + suffix({"er", "ᵉʳ"}) + form("masculine"),
        one + suffix({"re", "ère", "ʳᵉ"}) + form("feminine"),
        one + suffix({"ers", "ᵉʳˢ"}) + form("masculine plural"),
        one + suffix({"res", "ères"}) + form("feminine plural"),
        others + suffix({"e", "è", "ème", "eme", "ième", "ᵉ"}) + form("masculine"),
        others + suffix({"es", "èmes", "emes", "ièmes", "ᵉˢ"}) + form("masculine plural"),
    });
    const Fst piece = tags::token(fields);
    // These are replaced whole by a word and carry no number field, so «2nd» gives «second» while
    // «2e» still goes through the number as «deuxième».
    const Fst second = tags::nameToken(kit::stringMap({{"2nd", "second"}, {"2d", "second"}, {"2nde", "seconde"},
                                                       {"2de", "seconde"}, {"2nds", "seconds"}, {"2ndes", "secondes"}}));

    // The s lands after the whole number: «21es» is «vingt et unième» plus «s».
    const auto read = [](const char* name, const char* plural) {
        return tags::readGroup("ordinal", tags::readFixedField("form", name) + kit::insert(plural));
    };
    return {{piece, second},
            Fst(),
            {},
            {{"ordinal", read("masculine", "")},
             {"ordinal", read("masculine plural", "s")},
             {"ordinal feminine", read("feminine", "")},
             {"ordinal feminine", read("feminine plural", "s")}}};
}

}  // namespace textnorm::grammars::fr
