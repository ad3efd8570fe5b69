// The English grammars' generator: classify, verbalize and post-process, written as
// "en_classify.fst.gz", "en_verbalize.fst.gz" and "en_postprocess.fst.gz".
//
// The classify grammar is a sentence of the English classes' units, touching only through
// punctuation (common/Sentence.hpp).

#include "textnorm/fst/grammars/common/Sentence.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace kit = textnorm::grammarkit;
namespace tags = textnorm::grammars::tags;
namespace en = textnorm::grammars::en;
using kit::Fst;

namespace {

struct EnglishGrammars {
    Fst classify;
    Fst verbalize;
};

EnglishGrammars build(const en::English& english) {
    const en::ClassGrammar classes[] = {
        en::cardinals(english), en::money(english),     en::measures(english),      en::dates(english),
        en::times(english),     en::telephones(english), en::electronic(english),   en::abbreviations(english),
        en::romanNumerals(english), en::words(english),
    };
    std::vector<Fst> units;
    std::vector<Fst> lastUnits;
    std::vector<Fst> readers;
    for (const auto& grammar : classes) {
        units.push_back(grammar.classify);
        lastUnits.push_back(grammar.textEnd);
        readers.push_back(grammar.verbalize);
    }
    // A double hyphen is one dash ("-- Name"), not two marks; a sentence mark and the closing
    // quotation marks after it stay together ("of X.25.”").
    const Fst markAndQuotes = kit::charsOf(".,!?;:") + kit::plus(kit::charsOf("”’»\""));
    const Fst punctuation = kit::weighted(tags::nameToken(english.punctuationChar | kit::accep("--")), en::Weights::punctuation) |
                            kit::weighted(tags::nameToken(markAndQuotes), en::Weights::punctuation + 0.1F);
    namespace sentence = textnorm::grammars::sentence;
    return {sentence::sentence({.pieces = units,
                                .touching = sentence::Touching::onlyThroughMarks,
                                .marks = punctuation,
                                .lastResortWeight = en::Weights::anything,
                                .lastPieces = kit::unionOf(lastUnits)}),
            kit::optimize(kit::unionOf(readers))};
}

}  // namespace

int main(int argc, char** argv) {
    return textnorm::grammars::generatorMain(argc, argv, [](const textnorm::grammars::GeneratorContext& context) {
        const en::English english(context);
        EnglishGrammars grammars = build(english);
        return std::vector<textnorm::grammars::GeneratedGrammar>{
            {"en_classify.fst", grammars.classify},
            {"en_verbalize.fst", grammars.verbalize},
            {"en_postprocess.fst", en::postProcess(english)},
        };
    });
}
