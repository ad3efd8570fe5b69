// The Chinese grammars' generator: classify and verbalize, written as "zh_classify.fst.gz" and
// "zh_verbalize.fst.gz".
//
// The classify grammar reads names and units in turn (common/Chunks.hpp); the verbalize grammar
// reads each unit's tokens into hanzi and copies names.

#include "textnorm/fst/grammars/common/Chunks.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace kit = textnorm::grammarkit;
namespace tags = textnorm::grammars::tags;
namespace chunks = textnorm::grammars::chunks;
namespace zh = textnorm::grammars::zh;
using kit::Fst;

namespace {

// What joins two number units into a range: a dash or a wave dash, read 到: "3-5个" 三到五个.
Fst rangeJoiner() {
    const Fst dash = kit::unionOf({kit::remove("-"), kit::remove("~"), kit::remove("〜"), kit::remove("～"), kit::remove("–")});
    return kit::weighted(dash + tags::nameToken(kit::insert("到")), zh::Weights::range);
}

struct ChineseGrammars {
    Fst classify;
    Fst verbalize;
};

ChineseGrammars build(const zh::Chinese& chinese) {
    const zh::ClassGrammar cardinals = zh::cardinals(chinese);
    const zh::ClassGrammar counted = zh::counted(chinese);
    const zh::ClassGrammar money = zh::money(chinese);
    const zh::ClassGrammar dates = zh::dates(chinese);
    const zh::ClassGrammar times = zh::times(chinese);
    const zh::ClassGrammar telephones = zh::telephones(chinese);

    // Dates bound a range as written with their counters ("3月-5月"); those written with
    // separators only would grow the grammar for little.
    const Fst countedDates = kit::compose(kit::closure(kit::charsExcept("/-.／－．")), dates.classify);
    const std::vector<Fst> sides{cardinals.classify, counted.classify, money.classify, countedDates, times.classify};
    const std::vector<Fst> units{cardinals.classify, counted.classify,    money.classify,          dates.classify,
                                 times.classify,     telephones.classify, zh::powersOfTen(chinese)};
    const Fst numbers = kit::unionOf({cardinals.verbalize, counted.verbalize, money.verbalize, dates.verbalize, times.verbalize,
                                      telephones.verbalize, tags::readNameToken()});
    // A number glued to a name in Latin letters is part of the name: no 两 before the word after it.
    const std::vector<Fst> afterLetter{cardinals.classify, money.classify, dates.classify, times.classify, telephones.classify};
    return {chunks::unspacedText(units, chinese.digit, zh::Weights::name, afterLetter, {rangeJoiner(), sides}), kit::optimize(numbers)};
}

}  // namespace

int main(int argc, char** argv) {
    return textnorm::grammars::generatorMain(argc, argv, [](const textnorm::grammars::GeneratorContext& context) {
        const zh::Chinese chinese(context);
        ChineseGrammars grammars = build(chinese);
        return std::vector<textnorm::grammars::GeneratedGrammar>{
            {"zh_classify.fst", grammars.classify},
            {"zh_verbalize.fst", grammars.verbalize},
        };
    });
}
