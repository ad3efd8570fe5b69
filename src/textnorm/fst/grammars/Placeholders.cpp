// Writes the placeholder grammars of one language that has no grammars of its own yet:
//
//     textnorm_placeholder_grammars LANGUAGE OUTPUT_FOLDER
//
// classify: each run of ASCII digits becomes tokens { cardinal { integer: "…" } } and each run
//           of other non-space characters tokens { name: "…" }; white space between them is
//           dropped. Two runs of one kind never touch, so each text has one reading.
// verbalize: a name is read as it stands, a cardinal digit by digit in the language's words.
// post-process: the identity.

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Generator.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace kit = textnorm::grammarkit;
namespace chars = textnorm::grammars::chars;
namespace tags = textnorm::grammars::tags;
using kit::Fst;
using textnorm::grammars::GeneratedGrammar;

namespace {

struct Language {
    const char* code;
    std::array<const char*, 10> digits;
    const char* digitSeparator;
    bool hasPostProcess;
};

const Language languages[] = {
    {"de", {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"}, " ", false},
    {"en", {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"}, " ", true},
    {"es", {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"}, " ", false},
    {"fr", {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"}, " ", false},
    {"hi", {"शून्य", "एक", "दो", "तीन", "चार", "पाँच", "छह", "सात", "आठ", "नौ"}, " ", true},
    {"ja", {"ゼロ", "いち", "に", "さん", "よん", "ご", "ろく", "なな", "はち", "きゅう"}, "", false},
    {"zh", {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"}, "", false},
};

Fst classify() {
    const Fst cardinal = kit::writeAfterFirstByte(
        tags::token(tags::group("cardinal", tags::field("integer", kit::plus(chars::digit())))));
    const Fst other = kit::optimize(kit::difference(chars::notWhiteSpace(), chars::digit()));
    const Fst name = kit::writeAfterFirstByte(tags::nameToken(kit::plus(other)));
    // Runs alternate kinds inside a word: c (n c)* n? or n (c n)* c?.
    const Fst word = (cardinal + kit::closure(name + cardinal) + kit::optional(name)) |
                     (name + kit::closure(cardinal + name) + kit::optional(cardinal));
    const Fst words = word + kit::closure(chars::dropSpaces() + word);
    return kit::optimize(chars::dropOptionalSpaces() + kit::optional(words) + chars::dropOptionalSpaces());
}

Fst verbalize(const Language& language) {
    std::vector<kit::MapEntry> words;
    for (int d = 0; d < 10; ++d) words.push_back({std::string(1, static_cast<char>('0' + d)), language.digits[d]});
    const Fst digit = kit::stringMap(words);
    const Fst digits = digit + kit::closure(kit::insert(language.digitSeparator) + digit);
    const Fst cardinal = tags::readToken(tags::readGroup("cardinal", tags::readField("integer", digits)));
    return kit::optimize(tags::readNameToken() | cardinal);
}

Fst identity() { return kit::closure(kit::copyByte([](unsigned char) { return true; })); }

}  // namespace

int main(int argc, char** argv) {
    const Language* chosen = nullptr;
    for (const Language& language : languages) {
        if (argc == 3 && std::strcmp(argv[1], language.code) == 0) chosen = &language;
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "usage: %s de|en|es|fr|hi|ja|zh OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    return textnorm::grammars::generatorMain(argc - 1, argv + 1, [chosen](const textnorm::grammars::GeneratorContext&) {
        const std::string code = chosen->code;
        std::vector<GeneratedGrammar> grammars{{code + "_classify.fst", classify()},
                                               {code + "_verbalize.fst", verbalize(*chosen)}};
        if (chosen->hasPostProcess) grammars.push_back({code + "_postprocess.fst", identity()});
        return grammars;
    });
}
