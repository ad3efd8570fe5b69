// The English grammars' generator: classify, verbalize and post-process, written as
// "en_classify.fst.gz", "en_verbalize.fst.gz" and "en_postprocess.fst.gz".
//
// The classify grammar reads the text as chunks apart by white space; a chunk is units (see
// English.hpp) and punctuation tokens, where two units never touch: "(5 kg)," is a
// parenthesis, a measure, a parenthesis and a comma, but "abc123" must be read by one unit.
// Whatever a unit writes between two bytes it reads (its tags, the end of one field and the
// start of the next) is written once the second byte is read, so the engine builds it only
// where that byte comes; only the tags that close a unit are written without reading.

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
        units.push_back(kit::writeOnRead(kit::optimize(grammar.classify)));
        lastUnits.push_back(grammar.textEnd);
        readers.push_back(grammar.verbalize);
    }
    const Fst lastUnit = kit::writeOnRead(kit::optimize(kit::unionOf(lastUnits)));
    // The last resort: anything between spaces, copied.
    units.push_back(kit::writeAfterFirstByte(
        tags::nameToken(kit::plus(kit::weighted(kit::charsExcept(" \t\n\v\f\r"), en::Weights::anything)))));
    const Fst unit = kit::optimize(kit::unionOf(units));
    const Fst punctuation =
        kit::optimize(kit::writeAfterFirstByte(kit::weighted(tags::nameToken(english.punctuationChar), en::Weights::punctuation)));

    const Fst chunk = kit::plus(punctuation) |
                      (kit::closure(punctuation) + unit + kit::closure(kit::plus(punctuation) + unit) + kit::closure(punctuation));
    const Fst lastChunk = (kit::closure(punctuation) + unit + kit::closure(kit::plus(punctuation) + unit) + kit::plus(punctuation) +
                           lastUnit) |
                          (kit::closure(punctuation) + lastUnit);
    const Fst chunks = (chunk + kit::closure(english.space + chunk) + kit::optional(english.space + lastChunk)) | lastChunk;
    const Fst text = english.optionalSpace + kit::optional(chunks) + english.optionalSpace;
    return {kit::optimize(text), kit::optimize(kit::unionOf(readers))};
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
