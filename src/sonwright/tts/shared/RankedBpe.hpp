#pragma once
// The core the BPE text tokenizers of the synthesis families share: rank-ordered merges over
// a list of symbols, and the GPT-2 table that maps each byte to a printable character.
//
//     BpeMergeRanks ranks;
//     ranks.setRank("h i", 0);                         // the merge of "h" and "i", applied first
//     std::vector<std::string> symbols = {"h", "i", "!"};
//     ranks.merge(symbols);                           // {"hi", "!"}
//
// Immutable once filled; merge() may run on any number of threads at once.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonwright {

class BpeMergeRanks {
public:
    // Sets the rank of the merge keyed `key`: the left symbol, one space (U+0020), the right
    // symbol, as tokenizer files write it. Lower ranks apply first; a key set again takes the
    // new rank.
    void setRank(std::string key, int rank);

    // The rank of merging `left` with `right`; nullopt when no merge joins them.
    std::optional<int> rank(std::string_view left, std::string_view right) const;

    // Joins adjacent symbols in place until no adjacent pair has a rank: each step joins the
    // one pair of smallest rank, the leftmost among equals. A list of fewer than two symbols
    // is left as it is. O(n log n) in the number of symbols.
    void merge(std::vector<std::string>& symbols) const;

    // The ranks of a tokenizer file's merge list: each element is one string ("left right")
    // or an array of the two strings; the element's position is its rank. Other elements are
    // skipped but keep their place; a merge listed twice keeps its later rank. A `merges`
    // that is not an array gives no ranks.
    static BpeMergeRanks fromMergeList(const nlohmann::json& merges);

    std::size_t size() const { return ranks_.size(); }
    bool empty() const { return ranks_.empty(); }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    };

    std::unordered_map<std::string, int, KeyHash, std::equal_to<>> ranks_;
};

// The GPT-2 byte-to-character table as UTF-8 strings: bytes 33–126, 161–172 and 174–255 map
// to the character of the same code point; the other 68 bytes (0–32, 127–160 and 173), in
// increasing order, map to U+0100 … U+0143.
const std::array<std::string, 256>& gpt2ByteCharacters();

}  // namespace sonwright
