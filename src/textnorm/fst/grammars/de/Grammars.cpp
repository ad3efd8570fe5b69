// The German grammar generator: writes de_classify.fst.gz and de_verbalize.fst.gz.

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace kit = textnorm::grammarkit;
namespace classes = textnorm::grammars::classes;
namespace de = textnorm::grammars::de;

// Assembles the German classify and verbalize grammars and hands them to generatorMain as named
// outputs. The callback builds each class from the shared context, and classes::grammars combines
// their pieces, readers and tails with the German words for marks, ranges and options. The number
// readings passed here are the ones the tails of the classes refer to by name, such as «number» or
// «ordinal», so a name changed in one place must change in the other.
int main(int argc, char** argv) {
    return textnorm::grammars::generatorMain(argc, argv, [](const textnorm::grammars::GeneratorContext& context) {
        const classes::Grammars grammars =
            classes::grammars({.cardinal = de::cardinal(context),
                               .ordinal = de::ordinal(context),
                               .decimal = de::decimal(context),
                               .fraction = de::fraction(context),
                               .money = de::money(context),
                               .measure = de::measure(context),
                               .date = de::date(context),
                               .time = de::time(context),
                               .telephone = de::telephone(context),
                               .electronic = de::electronic(context),
                               .whitelist = de::whitelist(context),
                               .sentenceOpenings = de::sentenceOpenings(context),
                               .words = {.point = "Punkt", .dash = "Strich", .colon = "Doppelpunkt", .ratio = "zu"},
                               // A version after any noun: «Kapitel 3.2», «Firefox 115.0».
                               .versionNames = (kit::charsOf("ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÜ") +
                                                kit::closure(textnorm::grammars::chars::letter())),
                               .options = {.names = {"Option", "Optionen"}, .joins = {"bis", "oder", "und"}},
                               .numberReadings = de::numberReadings(),
                               .minus = "minus"},
                              "bis");
        // Number readings leave einMark and the gender marks in their output, and these bytes are
        // not valid UTF-8. einEndings has to run on the complete verbalizer, because the gender
        // mark or the text that decides an ending may come from a different reader than the
        // number.
        return std::vector<textnorm::grammars::GeneratedGrammar>{{"de_classify.fst", grammars.classify},
                                                                 {"de_verbalize.fst", kit::optimize(kit::compose(grammars.verbalize, de::einEndings()))}};
    });
}
