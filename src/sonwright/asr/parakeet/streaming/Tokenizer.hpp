#pragma once
// The token vocabulary of the streaming transducer models: token ids to their SentencePiece
// pieces, and a token sequence to text.
//
//     const auto tokenizer = std::make_shared<const Tokenizer>(folder / "vocab.json");
//     std::string text = tokenizer->decode(ids);   // "▁Hel", "lo", "▁world" -> "Hello world"
//
// The file is UTF-8 JSON: one object from token id (decimal text, optional sign, 64-bit) to
// piece. Keys that are no such number stay in vocab() and are left out of vocabulary(). The
// type knows nothing of blank, end-of-utterance or language-tag ids: callers remove those
// first. Immutable once made: one instance may be read from any number of threads and shared
// by several engines.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

class Tokenizer {
public:
    // A vocabulary file that cannot be used; what() names the file and the problem.
    enum class ErrorKind { fileNotReadable, invalidJson, unexpectedFormat };

    class Error : public KindedError<ErrorKind> {
    public:
        static Error fileNotReadable(const std::filesystem::path& file, const std::string& reason);
        static Error invalidJson(const std::filesystem::path& file, const std::string& parserMessage);
        static Error unexpectedFormat(const std::filesystem::path& file, const std::string& problem);

        // The vocabulary file.
        using KindedError::location;

    private:
        Error(Kind kind, std::filesystem::path location, std::string description)
            : KindedError(kind, std::move(description), {}, std::move(location)) {}
    };

    // Reads and checks the whole file. Throws Error: fileNotReadable (missing, a folder, a read
    // failure), invalidJson, or unexpectedFormat (a top level that is not an object, or a value
    // that is not a string, naming its key).
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces of the ids joined (ids without a piece contribute nothing), every "▁" turned
    // into a space, and spaces, tabs and the other Unicode space separators trimmed from both
    // ends; line breaks and inner runs of spaces stay. Linear in the number of ids.
    std::string decode(std::span<const std::int64_t> ids) const;

    // The piece of one id, or nothing. rawToken() is the same, under the name the chunk
    // pipelines use.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }

    // Every id and its piece.
    const std::unordered_map<std::int64_t, std::string>& vocabulary() const { return idToToken_; }
    // The file's object exactly as read, numeric keys or not.
    const std::map<std::string, std::string>& vocab() const { return vocab_; }

private:
    std::map<std::string, std::string> vocab_;
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace sonwright
