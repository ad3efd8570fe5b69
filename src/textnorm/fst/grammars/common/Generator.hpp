#pragma once
// The frame of a grammar generator program: the build runs one per language, as
//
//     <program> OUTPUT_FOLDER [DATA_FOLDER]
//
// and it writes each of the language's grammars into OUTPUT_FOLDER as "<file name>.gz" (one gzip
// member naming "<file name>" in its header), the form the library embeds. A language's
// program defines its grammars in a function and hands it to generatorMain:
//
//     int main(int argc, char** argv) {
//         return textnorm::grammars::generatorMain(argc, argv, [](const GeneratorContext& context) {
//             return std::vector<GeneratedGrammar>{{"xx_classify.fst", classify(context)}, ...};
//         });
//     }
//
// Tables come from DATA_FOLDER (the language's data/ folder) through GeneratorContext::table.

#include <functional>
#include <string>
#include <vector>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars {

struct GeneratedGrammar {
    std::string fileName;  // "en_classify.fst"
    grammarkit::Fst fst;
};

class GeneratorContext {
public:
    explicit GeneratorContext(std::string dataFolder) : dataFolder_(std::move(dataFolder)) {}
    // The entries of DATA_FOLDER/<name> (a tab-separated table, see grammarkit::tsvEntries).
    std::vector<grammarkit::MapEntry> entries(const std::string& name) const;
    // The same table as a string map.
    grammarkit::Fst table(const std::string& name) const;
    // The lines of DATA_FOLDER/<name> split at tabs, for tables of more than two columns;
    // empty lines and lines starting with "#" are skipped. Throws GrammarKitError naming the
    // file and line when a line has fewer than `minColumns` columns.
    std::vector<std::vector<std::string>> rows(const std::string& name, std::size_t minColumns = 1) const;
    const std::string& dataFolder() const { return dataFolder_; }

private:
    std::string dataFolder_;
};

using GrammarBuilder = std::function<std::vector<GeneratedGrammar>(const GeneratorContext&)>;

// Parses the arguments, builds and writes the grammars, and prints one line per grammar
// (states, arcs, compressed bytes). Returns the process exit status: 0, 1 on any error
// (printed), 2 on bad arguments.
int generatorMain(int argc, char** argv, const GrammarBuilder& build);

}  // namespace textnorm::grammars
