// The Japanese grammars' generator: classify and verbalize, written as "ja_classify.fst.gz" and
// "ja_verbalize.fst.gz".
//
// The classify grammar reads names and units in turn (common/Chunks.hpp). The verbalize grammar
// reads each unit's tokens into hiragana whose numbers end in a mark and their counter, and the
// counter rules then read each number's last word and its counter together.

#include "textnorm/fst/grammars/common/Chunks.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace kit = textnorm::grammarkit;
namespace tags = textnorm::grammars::tags;
namespace chunks = textnorm::grammars::chunks;
namespace ja = textnorm::grammars::ja;
using kit::Fst;

namespace textnorm::grammars::ja {

Fst rangeJoiner(const Japanese&) {
    // The wave dash may stand apart from the numbers: "2 ～ 9 行".
    const Fst space = kit::closure(kit::remove(" ") | kit::remove("\u3000"));
    const Fst wave = space + (kit::remove("〜") | kit::remove("～") | kit::remove("~")) + space;
    return kit::weighted(wave + tags::nameToken(kit::insert("から")), Weights::range);
}

}  // namespace textnorm::grammars::ja

namespace {

struct JapaneseGrammars {
    Fst classify;
    Fst verbalize;
};

JapaneseGrammars build(const ja::Japanese& japanese) {
    const ja::ClassGrammar cardinals = ja::cardinals(japanese);
    const ja::ClassGrammar counted = ja::counted(japanese);
    const ja::ClassGrammar money = ja::money(japanese);
    const ja::ClassGrammar dates = ja::dates(japanese);
    const ja::ClassGrammar times = ja::times(japanese);
    const ja::ClassGrammar telephones = ja::telephones(japanese);

    // Dates bound a range as written with their counters ("3月-5月"); those written with
    // separators only would grow the grammar for little.
    const Fst countedDates = kit::compose(kit::closure(kit::charsExcept("/-.／－．")), dates.classify);
    const std::vector<Fst> sides{cardinals.classify, counted.classify, money.classify, countedDates, times.classify};
    const std::vector<Fst> units{cardinals.classify, counted.classify,    money.classify,          dates.classify,
                                 times.classify,     telephones.classify, ja::powersOfTen(japanese)};
    // Numbers alone take no counter: their readers stay out of the counter rules.
    const Fst counters = kit::unionOf({counted.verbalize, money.verbalize, dates.verbalize, times.verbalize});
    return {chunks::unspacedText(units, japanese.digit, ja::Weights::name, {}, {ja::rangeJoiner(japanese), sides}),
            kit::optimize(kit::compose(counters, japanese.counterRules) | cardinals.verbalize | telephones.verbalize |
                          tags::readNameToken())};
}

}  // namespace

int main(int argc, char** argv) {
    return textnorm::grammars::generatorMain(argc, argv, [](const textnorm::grammars::GeneratorContext& context) {
        const ja::Japanese japanese(context);
        JapaneseGrammars grammars = build(japanese);
        return std::vector<textnorm::grammars::GeneratedGrammar>{
            {"ja_classify.fst", grammars.classify},
            {"ja_verbalize.fst", grammars.verbalize},
        };
    });
}
