#pragma once
// The text tokenizer of the Chatterbox Multilingual model, read from the repository's
// "tokenizer/grapheme_mtl_merged_expanded_v1.json" (a tokenizer.json of the Hugging Face
// tokenizers layout). A request's text goes through puncNorm, then encode; the caller adds
// the start and stop text tokens.
//
//     ChatterboxTokenizer tokenizer(repo / "tokenizer/grapheme_mtl_merged_expanded_v1.json");
//     tokenizer.validate(tables.textEmb.rows);
//     auto ids = tokenizer.encode(ChatterboxTokenizer::puncNorm(text), "fr");
//
// Immutable after construction; encode may run on any number of threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

class ChatterboxTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int64_t id = 0;
    };

    // Reads "model" / "vocab" (token → integer id, required), "model" / "merges" (optional;
    // each a string "a b" or a pair of strings, ranked by position, a repeated merge keeping
    // the later rank; other elements skipped but counted) and "added_tokens" (optional; each
    // needs a string "content" and an integer "id"). Throws ChatterboxError malformedAsset
    // "tokenizer json missing model.vocab", "tokenizer json: non-integer id for vocab entry
    // '<token>'" or "tokenizer json: malformed added_tokens entry"; a file that cannot be
    // read (std::filesystem::filesystem_error) or parsed (nlohmann::json::parse_error) fails
    // with that error unwrapped.
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL);
    ~ChatterboxTokenizer();
    ChatterboxTokenizer(const ChatterboxTokenizer&) = delete;
    ChatterboxTokenizer& operator=(const ChatterboxTokenizer&) = delete;

    // The ids of `text` (as puncNorm leaves it) in the language `languageId`: lower-cased and
    // decomposed (NFKD), prefixed with the tag "[<language lower-cased>]", spaces marked
    // "[SPACE]", added tokens cut out where they begin with "[", the rest split into runs of
    // word characters and runs of other non-space characters, each run merged by the ranked
    // BPE over its code points; a symbol without a vocabulary entry gives unkId(). Never throws
    // for any text; may be empty.
    std::vector<std::int64_t> encode(std::string_view text, std::string_view languageId) const;

    // Throws ChatterboxError malformedAsset when an id the tokenizer can give lies outside
    // 0 ..< embeddingRows: a vocabulary id, then an added token's, then unkId().
    void validate(std::int64_t embeddingRows) const;

    // The text encode expects: the empty text becomes "You need to add some text for me to
    // talk."; a lower-case first character is upper-cased; white space collapsed to single
    // spaces and trimmed; "...", "…", ":", " - ", ";", dashes, " ," and curly quotes replaced;
    // trailing spaces dropped; "." appended unless the text ends in a sentence ender
    // (". ! ? - ," and "、，。？！"); only white space gives ".".
    static std::string puncNorm(std::string_view text);

    // The id of "[UNK]", or 1 when the vocabulary has none.
    std::int64_t unkId() const;
    // The added tokens, longest first (equal lengths in file order).
    const std::vector<AddedToken>& addedTokens() const;

private:
    struct Index;
    std::unique_ptr<const Index> index_;
};

}  // namespace sonwright
