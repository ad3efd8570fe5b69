// The German grammar generator: writes de_classify.fst.gz and de_verbalize.fst.gz.

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace kit = textnorm::grammarkit;
namespace de = textnorm::grammars::de;
namespace tags = textnorm::grammars::tags;
using textnorm::grammars::GeneratedGrammar;
using textnorm::grammars::GeneratorContext;

namespace {

std::vector<GeneratedGrammar> build(const GeneratorContext& context) {
    const de::ClassGrammar money = de::money(context);
    const de::ClassGrammar measure = de::measure(context);
    const de::ClassGrammar time = de::time(context);
    const de::ClassGrammar classes[] = {de::cardinal(context),  de::ordinal(context),   de::decimal(context),
                                        de::fraction(context),  money,                  measure,
                                        de::date(context),      time,                   de::telephone(context),
                                        de::electronic(context), de::whitelist(context), de::word(context)};
    std::vector<kit::Fst> pieces;
    std::vector<kit::Fst> readers;
    for (const de::ClassGrammar& grammar : classes) {
        pieces.insert(pieces.end(), grammar.pieces.begin(), grammar.pieces.end());
        readers.push_back(grammar.verbalize);
    }
    // A range runs from a cardinal, a time or a percentage («50%-60%») to any of those, a measure or an amount.
    std::vector<kit::Fst> starts = time.pieces;
    starts.push_back(tags::token(tags::group("cardinal", de::cardinalFields())));
    std::vector<kit::Fst> ends = starts;
    ends.insert(ends.end(), money.pieces.begin(), money.pieces.end());
    starts.push_back(kit::compose(kit::closure(kit::anyChar()) + kit::charsOf("%‰"), kit::unionOf(measure.pieces)));
    ends.insert(ends.end(), measure.pieces.begin(), measure.pieces.end());
    pieces.push_back(de::ranges(starts, ends));

    return {{"de_classify.fst", textnorm::grammars::sentence::sentence({.pieces = pieces})},
            {"de_verbalize.fst", kit::optimize(kit::compose(tags::readToken(kit::unionOf(readers)), de::einEndings()))}};
}

}  // namespace

int main(int argc, char** argv) { return textnorm::grammars::generatorMain(argc, argv, build); }
