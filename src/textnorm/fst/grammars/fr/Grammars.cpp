// The French grammar generator: writes fr_classify.fst.gz and fr_verbalize.fst.gz.

#include "textnorm/fst/grammars/fr/French.hpp"

namespace kit = textnorm::grammarkit;
namespace classes = textnorm::grammars::classes;
namespace fr = textnorm::grammars::fr;

// Builds the French classify and verbalize grammars and hands them to generatorMain as named
// results. The generator context goes to each class function, which returns both its text pieces
// and the readers of its tokens; classes::grammars joins these with the French words for marks and
// the number readings into one pair of grammars.
int main(int argc, char** argv) {
    return textnorm::grammars::generatorMain(argc, argv, [](const textnorm::grammars::GeneratorContext& context) {
        // The designated initializers must stay in the order in which the members are declared, or
        // C++ rejects the call. The number readings are looked up by name, so a reading a class
        // asks for, such as "ordinal", needs the same key in fr::numberReadings().
        const classes::Grammars grammars =
            classes::grammars({.cardinal = fr::cardinal(context),
                               .ordinal = fr::ordinal(context),
                               .decimal = fr::decimal(context),
                               .fraction = fr::fraction(context),
                               .money = fr::money(context),
                               .measure = fr::measure(context),
                               .date = fr::date(context),
                               .time = fr::time(context),
                               .telephone = fr::telephone(context),
                               .electronic = fr::electronic(context),
                               .whitelist = fr::whitelist(context),
                               .sentenceOpenings = fr::sentenceOpenings(),
                               .words = {.point = "point", .dash = "tiret", .colon = "deux-points", .ratio = "pour"},
                               .options = {.names = {"option", "options", "l'option", "l’option"}, .joins = {"à", "ou", "et"}},
                               .numberReadings = fr::numberReadings(),
                               .minus = "moins"},
                              "à");
        // Only the verbalize grammar is optimized at this point; the classify grammar is passed on
        // as it was built.
        return std::vector<textnorm::grammars::GeneratedGrammar>{{"fr_classify.fst", grammars.classify},
                                                                 {"fr_verbalize.fst", kit::optimize(grammars.verbalize)}};
    });
}
