#pragma once
// The phoneme table of the QuorTts text encoder, read from "tokens.txt": one symbol, a tab
// and its decimal id per line ("a\t12"); "_" is the pad symbol.
//
//     const QuorTtsTokenizer tokenizer(repo / "tokens.txt");
//     auto ids = tokenizer.tokenIds(std::string_view("həlˈoʊ"));   // one lookup per Unicode scalar
//
// Immutable once made; may be read from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonwright {

class QuorTtsTokenizer {
public:
    // Parses the file. Throws QuorTtsError tokenizerFailed: "cannot read <path>: <reason>"
    // (also for text that is not UTF-8), "malformed tokens.txt line: <line>" (no tab, no id,
    // an id that is not a whole decimal number, or anything after it, a carriage return
    // included), "duplicate token: <symbol>", "tokens.txt has no pad token '_'". Empty lines
    // are skipped; the symbol is everything before the first tab and may be empty.
    explicit QuorTtsTokenizer(const std::filesystem::path& tokensFile);

    // The id of each Unicode scalar of `phonemes` that the table holds as a one-scalar symbol;
    // the others are skipped and named once in a warning, sorted ("Skipped OOV phoneme tokens:
    // x y").
    std::vector<std::int64_t> tokenIds(std::string_view phonemes) const;
    // The id of each whole symbol the table holds; the others are skipped silently.
    std::vector<std::int64_t> tokenIds(const std::vector<std::string>& tokens) const;

    const std::unordered_map<std::string, std::int64_t>& tokenToId() const { return tokenToId_; }
    std::int64_t padId() const { return padId_; }
    std::int64_t vocabSize() const { return static_cast<std::int64_t>(tokenToId_.size()); }

private:
    std::unordered_map<std::string, std::int64_t> tokenToId_;
    std::int64_t padId_ = 0;
};

}  // namespace sonwright
