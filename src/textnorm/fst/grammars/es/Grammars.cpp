// The Spanish grammar generator: writes es_classify.fst.gz and es_verbalize.fst.gz.

#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace kit = textnorm::grammarkit;
namespace classes = textnorm::grammars::classes;
namespace es = textnorm::grammars::es;

// The lambda builds the grammars from the context, which gives access to the language's tables,
// and generatorMain takes the result as file names with their grammars.
int main(int argc, char** argv) {
    return textnorm::grammars::generatorMain(argc, argv, [](const textnorm::grammars::GeneratorContext& context) {
        // The class grammars and numberReadings() depend on each other by name: a tail such as
        // «day», «zero» or «ordinal er» carries the key of the reading that says the number before
        // it. Renaming a key in one place means renaming it in the other, or the number and its
        // tail no longer meet.
        const classes::Grammars grammars =
            classes::grammars({.cardinal = es::cardinal(context),
                               .ordinal = es::ordinal(context),
                               .decimal = es::decimal(context),
                               .fraction = es::fraction(context),
                               .money = es::money(context),
                               .measure = es::measure(context),
                               .date = es::date(context),
                               .time = es::time(context),
                               .telephone = es::telephone(context),
                               .electronic = es::electronic(context),
                               .whitelist = es::whitelist(context),
                               .sentenceOpenings = es::sentenceOpenings(),
                               .words = {.point = "punto", .dash = "guion", .colon = "dos puntos", .ratio = "a"},
                               .options = {.names = {"opción", "opciones"}, .joins = {"a", "hasta", "o", "y"}},
                               .numberReadings = es::numberReadings(),
                               .minus = "menos"},
                              "a");
        // The verbalizer is optimized here as a whole, after all classes have been joined; the
        // classifier is passed on as classes::grammars() returns it.
        return std::vector<textnorm::grammars::GeneratedGrammar>{{"es_classify.fst", grammars.classify},
                                                                 {"es_verbalize.fst", kit::optimize(grammars.verbalize)}};
    });
}
