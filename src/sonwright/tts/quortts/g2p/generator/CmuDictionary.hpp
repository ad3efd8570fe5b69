#pragma once
// Reads the CMU pronouncing dictionary in any of the forms the G2P data generator takes:
//
// - the npm package cmu-pronouncing-dictionary as its registry tarball (.tgz), whose
//   package/index.js holds the dictionary as a JavaScript module
//   ("export const dictionary = {"word": "W ER1 D", "word(2)": ...}");
// - that index.js on its own;
// - the dictionary's own text form (cmudict.dict, or cmudict-0.7b with its ";;;" comments):
//   one "word(2) W ER1 D" line per reading.
//
// The form is told by the content: a gzip stream, a module, else text lines. Stress is kept
// exactly as the dictionary marks it (0, 1, 2); a "# ..." comment after a reading is dropped.
// Keys are lower-cased; the variant number is 1 for a bare key and n for "key(n)".

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quortts_g2p_data {

class DictionaryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DictionaryEntry {
    std::string word;     // lower case
    int variant = 1;      // the dictionary's order among the word's readings, from 1
    std::string arpabet;  // "W ER1 D"
    bool operator==(const DictionaryEntry&) const = default;
};

// Every reading of the file, in no particular order. Throws DictionaryError naming the file
// and what is wrong (unreadable, a tarball without package/index.js, a module that is not an
// object of strings, a text line without a reading) and how to fetch the dictionary again.
std::vector<DictionaryEntry> readCmuDictionary(const std::filesystem::path& path);

// The same from bytes already read; `name` is used in messages.
std::vector<DictionaryEntry> parseCmuDictionary(std::string_view bytes, const std::string& name);

}  // namespace quortts_g2p_data
