// The French grammar generator: writes fr_classify.fst.gz and fr_verbalize.fst.gz.

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace kit = textnorm::grammarkit;
namespace fr = textnorm::grammars::fr;
namespace tags = textnorm::grammars::tags;
using textnorm::grammars::GeneratedGrammar;
using textnorm::grammars::GeneratorContext;

namespace textnorm::grammars::fr {

Fst ranges(const std::vector<Fst>& starts, const std::vector<Fst>& ends) {
    const Fst dash = chars::dropOptionalSpaces() + kit::remove(kit::charsOf("-–—")) + chars::dropOptionalSpaces();
    return kit::unionOf(starts) + dash + tags::nameToken(kit::insert("à")) + kit::unionOf(ends);
}

}  // namespace textnorm::grammars::fr

namespace {

std::vector<GeneratedGrammar> build(const GeneratorContext& context) {
    const fr::ClassGrammar money = fr::money(context);
    const fr::ClassGrammar measure = fr::measure(context);
    const fr::ClassGrammar time = fr::time(context);
    const fr::ClassGrammar classes[] = {fr::cardinal(context),   fr::ordinal(context),   fr::decimal(context),
                                        fr::fraction(context),   money,                  measure,
                                        fr::date(context),       time,                   fr::telephone(context),
                                        fr::electronic(context), fr::whitelist(context), fr::word(context)};
    std::vector<kit::Fst> pieces;
    std::vector<kit::Fst> readers;
    for (const fr::ClassGrammar& grammar : classes) {
        pieces.insert(pieces.end(), grammar.pieces.begin(), grammar.pieces.end());
        readers.push_back(grammar.verbalize);
    }
    // A range runs from a cardinal, a time or a percentage («50%-60%») to any of those, a measure or an amount:
    // «5-10 kg» «cinq à dix kilogrammes».
    std::vector<kit::Fst> starts = time.pieces;
    starts.push_back(tags::token(tags::group("cardinal", fr::cardinalFields())));
    std::vector<kit::Fst> ends = starts;
    ends.insert(ends.end(), money.pieces.begin(), money.pieces.end());
    starts.push_back(kit::compose(kit::closure(kit::anyChar()) + kit::charsOf("%‰"), kit::unionOf(measure.pieces)));
    ends.insert(ends.end(), measure.pieces.begin(), measure.pieces.end());
    pieces.push_back(fr::ranges(starts, ends));

    return {{"fr_classify.fst", textnorm::grammars::sentence::sentence({.pieces = pieces})},
            {"fr_verbalize.fst", kit::optimize(tags::readToken(kit::unionOf(readers)))}};
}

}  // namespace

int main(int argc, char** argv) { return textnorm::grammars::generatorMain(argc, argv, build); }
