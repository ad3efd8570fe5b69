// A number and the counter or unit after it, with or without a space ("3人", "2024年",
// "10時30分" as two, "5kg", "50%", "1.5kg"): the reading takes the counter's sound changes
// (data/counters.tsv): さんにん, にせんにじゅうよねん, じゅうじ, ごキログラム, ごじゅっパーセント,
// いってんごキログラム.
//
//   tokens { cardinal { integer: "3" units: "人" } }
//
// A counter that another one starts (時 and 時間) loses to the longer, and a word that starts
// with a counter (data/counter_lookalikes.tsv: 通貨, 行列, 足す) is no counter: «100 通貨単位»
// ひゃく 通貨単位.

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar counted(const Japanese& ja) {
    const Fst numberFields = cardinalFields(ja) | decimalFields(ja);
    const Fst number = group("cardinal", numberFields);
    const Fst space = kit::closure(kit::remove(" ") | kit::remove("\u3000"));
    const Fst units = field("units", ja.counters);
    std::vector<Fst> lookalikes;
    for (const auto& entry : ja.context.entries("counter_lookalikes.tsv")) lookalikes.push_back(kit::accep(entry.in));
    const Fst spaceKept = kit::optional(kit::cross(kit::plus(kit::accep(" ") | kit::accep("\u3000")), kit::accep(" ")));
    // Cheaper than the number with the counter and the rest of the word as a name.
    const Fst numberAlone = token(number) + nameToken(spaceKept + kit::unionOf(lookalikes));
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("cardinal", numberFields + space + units)), Weights::counted) |
                       kit::weighted(numberAlone, Weights::counted - 0.01F);
    // The units sit in the number's group, right after its last field: a number alone leaves
    // this reader at the byte after its digits' closing quote, not after the group's braces too.
    // The mark goes in once the units field has begun, before the counter rules that it opens.
    const auto withCounter = [&](const Fst& fields, std::string_view mark) {
        return readGroup("cardinal", fields + readField("units", kit::insert(std::string(mark)) + ja.counters));
    };
    grammar.verbalize = readToken(withCounter(readCardinalFields(ja), counterMark) | withCounter(readDecimalFields(ja), plainMark));
    return grammar;
}

}  // namespace textnorm::grammars::ja
