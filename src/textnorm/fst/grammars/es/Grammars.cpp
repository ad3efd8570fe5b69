// The Spanish grammar generator: writes es_classify.fst.gz and es_verbalize.fst.gz.

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace kit = textnorm::grammarkit;
namespace es = textnorm::grammars::es;
namespace tags = textnorm::grammars::tags;
using textnorm::grammars::GeneratedGrammar;
using textnorm::grammars::GeneratorContext;

namespace {

std::vector<GeneratedGrammar> build(const GeneratorContext& context) {
    const es::ClassGrammar money = es::money(context);
    const es::ClassGrammar measure = es::measure(context);
    const es::ClassGrammar time = es::time(context);
    const es::ClassGrammar classes[] = {es::cardinal(context),   es::ordinal(context),   es::decimal(context),
                                        es::fraction(context),   money,                  measure,
                                        es::date(context),       time,                   es::telephone(context),
                                        es::electronic(context), es::whitelist(context), es::word(context)};
    std::vector<kit::Fst> pieces;
    std::vector<kit::Fst> readers;
    for (const es::ClassGrammar& grammar : classes) {
        pieces.insert(pieces.end(), grammar.pieces.begin(), grammar.pieces.end());
        readers.push_back(grammar.verbalize);
    }
    // A range runs from a cardinal, a time or a percentage («50%-60%») to any of those, a measure or an amount.
    std::vector<kit::Fst> starts = time.pieces;
    starts.push_back(tags::token(tags::group("cardinal", es::cardinalFields())));
    std::vector<kit::Fst> ends = starts;
    ends.insert(ends.end(), money.pieces.begin(), money.pieces.end());
    starts.push_back(kit::compose(kit::closure(kit::anyChar()) + kit::charsOf("%‰"), kit::unionOf(measure.pieces)));
    ends.insert(ends.end(), measure.pieces.begin(), measure.pieces.end());
    pieces.push_back(es::ranges(starts, ends));

    return {{"es_classify.fst", textnorm::grammars::sentence::sentence({.pieces = pieces})},
            {"es_verbalize.fst", kit::optimize(tags::readToken(kit::unionOf(readers)))}};
}

}  // namespace

int main(int argc, char** argv) { return textnorm::grammars::generatorMain(argc, argv, build); }
