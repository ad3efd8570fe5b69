#pragma once
// A merge-based BPE tokenizer read from a "tokenizer.json" file: turns a term or a word into
// the token ids of the auxiliary CTC model's vocabulary.
//
//     auto tokenizer = BpeTokenizer::load(folder);             // reads folder/tokenizer.json
//     auto ids = tokenizer->encode("Kestrel", false, true);    // "▁kestrel" merged
//
// Encoding lower-cases (full Unicode, no locale), applies NFKC, turns every space into "▁"
// (U+2581), splits into user-perceived characters and applies the merges by priority. Keys are
// compared up to canonical equivalence. A loaded tokenizer never changes and may be used from
// several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

class BpeTokenizer {
public:
    enum class ErrorKind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

    class Error : public KindedError<ErrorKind> {
    public:
        static Error fileNotFound(std::filesystem::path file);
        static Error invalidJSON(std::string detail);
        static Error missingField(std::string field);
        // The type is cut to JsonInput::excerptLength bytes.
        static Error unsupportedTokenizerType(std::string_view type);

        // The file of fileNotFound; empty otherwise.
        using KindedError::location;
        // The payload text of the other cases.
        using KindedError::detail;

    private:
        Error(Kind kind, std::filesystem::path location, std::string detail, std::string description)
            : KindedError(kind, std::move(description), std::move(detail), std::move(location)) {}
    };

    using Vocab = std::unordered_map<std::string, std::int64_t>;
    using Merge = std::pair<std::string, std::string>;

    // Reads folder/"tokenizer.json". Throws Error (fileNotFound naming the file, invalidJSON,
    // missingField, unsupportedTokenizerType), std::filesystem::filesystem_error when the file
    // cannot be read, and nlohmann::json::parse_error for malformed JSON (a top-level scalar
    // included).
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    BpeTokenizer(Vocab vocab, std::vector<Merge> merges, Vocab addedTokens);

    // Token ids of `text`; never longer than its characters, and never empty when
    // `prependWordBoundary` is true. `addSpecialTokens` has no effect. Unknown symbols give the
    // id of "<unk>" (added tokens first), else 0. Never throws.
    std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens, bool prependWordBoundary) const;

    const Vocab& vocab() const { return vocab_; }
    const std::vector<Merge>& merges() const { return merges_; }
    const Vocab& addedTokens() const { return addedTokens_; }

private:
    struct PairHash {
        std::size_t operator()(const Merge& merge) const noexcept;
    };

    std::int64_t idOf(const std::string& symbol) const;

    Vocab vocab_;
    std::vector<Merge> merges_;
    Vocab addedTokens_;
    // First position of each pair in merges_.
    std::unordered_map<Merge, std::size_t, PairHash> ranks_;
};

}  // namespace sonwright
