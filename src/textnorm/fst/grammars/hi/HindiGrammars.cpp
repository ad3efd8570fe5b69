// The Hindi grammars' generator: classify, verbalize and post-process, written as
// "hi_classify.fst.gz", "hi_verbalize.fst.gz" and "hi_postprocess.fst.gz".
//
// The classify grammar reads the text as units (see Hindi.hpp) that touch only through
// punctuation tokens (common/Sentence.hpp): "(₹450)।" is a parenthesis, money, a parenthesis
// and a danda, but "4G" is one unit.

#include "textnorm/fst/grammars/common/Sentence.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace kit = textnorm::grammarkit;
namespace tags = textnorm::grammars::tags;
namespace sentence = textnorm::grammars::sentence;
namespace hi = textnorm::grammars::hi;
using kit::Fst;

namespace {

struct HindiGrammars {
    Fst classify;
    Fst verbalize;
};

HindiGrammars build(const hi::Hindi& hindi) {
    const hi::ClassGrammar classes[] = {
        hi::cardinals(hindi), hi::money(hindi),      hi::measures(hindi), hi::dates(hindi),
        hi::times(hindi),     hi::telephones(hindi), hi::words(hindi),
    };
    std::vector<Fst> units;
    std::vector<Fst> readers;
    for (const auto& grammar : classes) {
        units.push_back(grammar.classify);
        readers.push_back(grammar.verbalize);
    }
    // A run of one sign is one mark: the attribution dash "--" stays whole, and in "C++11" the
    // second plus is no sign of the number.
    const Fst signRun = (kit::plus(kit::accep("-")) + kit::accep("-")) | (kit::plus(kit::accep("+")) + kit::accep("+"));
    const Fst punctuation = kit::weighted(tags::nameToken(hindi.punctuationChar), hi::Weights::punctuation) |
                            kit::weighted(tags::nameToken(signRun), hi::Weights::punctuation - 0.1F);
    return {sentence::sentence({.pieces = units,
                                .touching = sentence::Touching::onlyThroughMarks,
                                .marks = punctuation,
                                .lastResortWeight = hi::Weights::anything}),
            kit::optimize(kit::unionOf(readers))};
}

}  // namespace

int main(int argc, char** argv) {
    return textnorm::grammars::generatorMain(argc, argv, [](const textnorm::grammars::GeneratorContext& context) {
        const hi::Hindi hindi(context);
        HindiGrammars grammars = build(hindi);
        return std::vector<textnorm::grammars::GeneratedGrammar>{
            {"hi_classify.fst", grammars.classify},
            {"hi_verbalize.fst", grammars.verbalize},
            {"hi_postprocess.fst", hi::postProcess(hindi)},
        };
    });
}
