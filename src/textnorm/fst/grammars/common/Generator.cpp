/*
 * Runs a grammar generator from its command line: it checks the arguments, gives the language's
 * builder a context that reads tables from the data folder, then compresses and writes what the
 * builder returns. The builder finishes before the first file is written, so an error in a table
 * leaves no output, while a failed write leaves the grammars written before it in place.
 */
#include "textnorm/fst/grammars/common/Generator.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

namespace textnorm::grammars {

namespace kit = grammarkit;

namespace {

std::string readTable(const std::string& path) {
    // Binary mode keeps the bytes as stored, line endings included, on every platform.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw kit::GrammarKitError("cannot read the table " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<kit::MapEntry> GeneratorContext::entries(const std::string& name) const {
    const std::string path = dataFolder_ + "/" + name;
    return kit::tsvEntries(readTable(path), path);
}

std::vector<std::vector<std::string>> GeneratorContext::rows(const std::string& name, std::size_t minColumns) const {
    const std::string path = dataFolder_ + "/" + name;
    std::vector<std::vector<std::string>> rows;
    for (kit::TsvRow& row : kit::tsvRows(readTable(path))) {
        // Only too few columns are an error; longer rows pass whole, so rows of one table can
        // differ in length and a caller must allow for that.
        if (row.columns.size() < minColumns) {
            throw kit::GrammarKitError(path + " line " + std::to_string(row.line) + ": expected " +
                                       std::to_string(minColumns) + " tab-separated columns");
        }
        // Moving empties the row, so its columns can't be used after this.
        rows.push_back(std::move(row.columns));
    }
    return rows;
}

kit::Fst GeneratorContext::table(const std::string& name) const { return kit::stringMap(entries(name)); }

int generatorMain(int argc, char** argv, const GrammarBuilder& build) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [DATA_FOLDER]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    try {
        // Without the second argument the folder is empty and a table's path begins at "/", so a
        // builder that reads tables needs it given.
        const GeneratorContext context(argc > 2 ? argv[2] : "");
        for (const GeneratedGrammar& grammar : build(context)) {
            const std::size_t bytes = kit::writeMember(folder + "/" + grammar.fileName + ".gz", grammar.fst, grammar.fileName);
            std::printf("%s: %lld states, %lld arcs, %zu bytes compressed\n", grammar.fileName.c_str(),
                        static_cast<long long>(grammar.fst.stateCount()), static_cast<long long>(grammar.fst.arcCount()),
                        bytes);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}

}  // namespace textnorm::grammars
