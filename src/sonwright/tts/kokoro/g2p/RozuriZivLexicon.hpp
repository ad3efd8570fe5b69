#pragma once
// The word-to-phonemes dictionary of the Kokoro front ends that read a downloaded lexicon
// cache file ("es_lexicon_cache.json", "fr_lexicon_cache.json"): a plain immutable value of
// three tables, stored exactly as the file writes them. The front ends do the lookups.
//
//     auto lexicon = RozuriZivLexicon::load(folder / "fr_lexicon_cache.json");
//     if (auto found = lexicon.lower.find("homme"); found != lexicon.lower.end()) use(found->second);
//
// File: one JSON object; "lower" (required) and "caseSensitive" (optional, null as absent) map
// a word to an array of phoneme pieces, joined with no separator; "hAspire" (optional) is an
// array of words beginning with an aspirated h. Other keys are ignored.

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace sonwright {

struct RozuriZivLexicon {
    std::map<std::string, std::string> lower;          // keys expected in lower case
    std::map<std::string, std::string> caseSensitive;  // keys as written
    std::set<std::string> hAspireWords;

    // The lexicon with nothing in it, made once.
    static const RozuriZivLexicon& empty();
    // Reads and decodes `file`. Throws RozuriZivError inputProcessingFailed "Failed to load
    // lexicon cache <file name>: <what failed, naming the key>" when the file cannot be read
    // or breaks the format; nothing partial is returned.
    static RozuriZivLexicon load(const std::filesystem::path& file);

    bool operator==(const RozuriZivLexicon&) const = default;
};

}  // namespace sonwright
