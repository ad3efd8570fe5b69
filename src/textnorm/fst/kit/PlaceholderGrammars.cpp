// Writes the sixteen placeholder grammars that a build without the real ones embeds, as
// "<file name>.gz" in the folder given as the only argument.
//
// classify: each run of digits becomes tokens { cardinal { integer: "…" } } and each other run
//           of non-space bytes tokens { name: "…" }; white space between them is dropped.
// verbalize: a name is read as it stands, a cardinal digit by digit from the language's words.
// post-process: the identity.

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace kit = textnorm::grammarkit;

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

bool isSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }

kit::Machine classify() {
    const kit::Machine digits = kit::closure(kit::copyByte(isDigit), true);
    const kit::Machine other = kit::closure(kit::copyByte([](unsigned char b) { return !isSpace(b) && !isDigit(b); }), true);
    // Each token costs 1, so the fewest tokens win: runs are taken whole.
    const kit::Machine cardinal = kit::weighted(
        kit::concat({kit::insert("tokens { cardinal { integer: \""), digits, kit::insert("\" } } ")}), 1);
    const kit::Machine name = kit::weighted(kit::concat({kit::insert("tokens { name: \""), other, kit::insert("\" } ")}), 1);
    // White space is read and not written.
    kit::Machine dropSpace = kit::copyByte(isSpace);
    for (auto& arc : dropSpace.states[0].arcs) arc.olabel = 0;
    const kit::Machine spaces = kit::closure(dropSpace);
    return kit::concat({spaces, kit::closure(kit::concat({kit::unionOf({cardinal, name}), spaces}))});
}

kit::Machine verbalize(const Language& language) {
    const kit::Machine anyByte = kit::closure(kit::copyByte([](unsigned char) { return true; }), true);
    const kit::Machine name = kit::concat({kit::remove(" tokens { name: \""), anyByte, kit::remove("\"  } ")});
    std::vector<std::pair<std::string, std::string>> words;
    for (int d = 0; d < 10; ++d) words.emplace_back(std::string(1, static_cast<char>('0' + d)), language.digits[d]);
    const kit::Machine digit = kit::pairs(words);
    const kit::Machine digits =
        kit::concat({digit, kit::closure(kit::concat({kit::insert(language.digitSeparator), digit}))});
    const kit::Machine cardinal =
        kit::concat({kit::remove(" tokens {  cardinal { integer: \""), digits, kit::remove("\"  }  } ")});
    return kit::unionOf({name, cardinal});
}

kit::Machine identity() { return kit::closure(kit::copyByte([](unsigned char) { return true; })); }

bool write(const std::string& folder, const std::string& fileName, const kit::Machine& machine) {
    std::ofstream out(folder + "/" + fileName + ".gz", std::ios::binary | std::ios::trunc);
    const std::string bytes = kit::member(machine, fileName);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const kit::Machine classifier = classify();
    bool ok = true;
    for (const Language& language : languages) {
        const std::string code = language.code;
        ok = write(folder, code + "_classify.fst", classifier) && ok;
        ok = write(folder, code + "_verbalize.fst", verbalize(language)) && ok;
        if (language.hasPostProcess) ok = write(folder, code + "_postprocess.fst", identity()) && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "could not write the placeholder grammars into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
