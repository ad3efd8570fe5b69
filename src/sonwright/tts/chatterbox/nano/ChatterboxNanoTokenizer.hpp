#pragma once
// The byte-level BPE text tokenizer of the Chatterbox Nano model, read from the repository's
// "tokenizer/vocab.json", "tokenizer/merges.txt" and "tokenizer/added_tokens.json". A
// request's text goes through puncNorm, then encode.
//
//     ChatterboxNanoTokenizer tokenizer(repo / "tokenizer/vocab.json", repo / "tokenizer/merges.txt",
//                                       repo / "tokenizer/added_tokens.json");
//     tokenizer.validate(tables.textEmb.rows);
//     auto ids = tokenizer.encode(ChatterboxNanoTokenizer::puncNorm(text));
//
// The text is cut at added tokens (tried at every character), split with the GPT-2
// pre-tokenization pattern, each piece's UTF-8 bytes mapped to the GPT-2 byte characters and
// merged by rank; pieces missing from the vocabulary give no id. Immutable after
// construction; encode may run on any number of threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

class ChatterboxNanoTokenizer {
public:
    // Reads the vocabulary, the merges and the added tokens, in this order. Throws
    // ChatterboxError malformedAsset "<file>: not an object" or "<file>: non-integer id for
    // '<token>'" for the two JSON files and "merges.txt: not UTF-8 text"; a file that cannot
    // be read (std::filesystem::filesystem_error) or parsed (nlohmann::json::parse_error)
    // fails with that error unwrapped. In merges.txt, lines starting with "#" are comments and
    // a carriage return before a line feed is dropped, so CR LF files keep their merges.
    ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                            const std::filesystem::path& addedTokensURL);
    ~ChatterboxNanoTokenizer();
    ChatterboxNanoTokenizer(const ChatterboxNanoTokenizer&) = delete;
    ChatterboxNanoTokenizer& operator=(const ChatterboxNanoTokenizer&) = delete;

    // The ids of `text`; may be empty. Never throws.
    std::vector<std::int64_t> encode(std::string_view text) const;

    // The pieces the pre-tokenization pattern cuts `text` into (no added tokens), as UTF-8.
    std::vector<std::string> pieces(std::string_view text) const;

    // Throws ChatterboxError malformedAsset "vocab id <id> for '<token>' outside 0..<rows"
    // (the first offender by token) or "added-token id <id> for '<content>' outside
    // 0..<rows" (longest token first).
    void validate(std::int64_t embeddingRows) const;

    // The text encode expects: the empty text becomes "You need to add some text for me to
    // talk."; a lower-case first character is upper-cased; white space collapsed and
    // trimmed; "…", ":", dashes, " ," and curly quotes replaced ("...", " - " and ";" stay);
    // trailing spaces dropped; "." appended unless the text ends in ". ! ? - ,"; only white
    // space gives the empty text.
    static std::string puncNorm(std::string_view text);

private:
    struct Index;
    std::unique_ptr<const Index> index_;
};

}  // namespace sonwright
