#pragma once
// The character-level BERT vocabulary of the polyphone model ("vocab.txt": one token per
// line, its id the line number from 0) and the encoder that turns a sentence into the model's
// integer inputs: [CLS], one token per character (no case folding, no sub-words), [SEP], then
// [PAD] up to the model's length.
//
//     const auto tokenizer = MandarinBertTokenizer::load(dir / "vocab.txt");
//     const auto encoded = tokenizer.encode(characters, MandarinBertTokenizer::defaultMaxLength);
//
// An immutable value, shared freely between threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class MandarinBertTokenizerLoadErrorKind { missingSpecialToken, emptyVocab };

class MandarinBertTokenizer {
public:
    static constexpr std::size_t defaultMaxLength = 512;

    class LoadError : public KindedError<MandarinBertTokenizerLoadErrorKind> {
    public:
        // "BERT vocab is missing required special token '<token>'"
        static LoadError missingSpecialToken(std::string token);
        // "BERT vocab at <path> is empty"
        static LoadError emptyVocab(std::filesystem::path file);
        // The token of missingSpecialToken.
        const std::string& token() const noexcept { return detail(); }
        using KindedError::location;

    private:
        LoadError(Kind kind, std::string description, std::string token, std::filesystem::path file = {})
            : KindedError(kind, std::move(description), std::move(token), std::move(file)) {}
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        std::vector<std::size_t> tokenPositionForChar;  // per kept character, its index in inputIds
        bool operator==(const Encoded&) const = default;
    };

    using Vocab = std::unordered_map<std::string, std::int32_t>;

    // Throws LoadError missingSpecialToken for the first of "[CLS]", "[SEP]", "[PAD]" and
    // "[UNK]" the map lacks.
    explicit MandarinBertTokenizer(Vocab vocab);

    // Lines split at line feeds, one trailing carriage return dropped, nothing else trimmed;
    // an empty last line is skipped; a repeated token takes its later id. Throws
    // std::system_error naming the file when it cannot be read, std::filesystem::filesystem_error
    // when it is not UTF-8, LoadError emptyVocab for an empty file, and missingSpecialToken.
    static MandarinBertTokenizer load(const std::filesystem::path& file);

    // [CLS], the ids of the first maxLength − 2 characters (unkId for one not in the
    // vocabulary), [SEP], then [PAD] with attention 0 up to maxLength; token types all 0.
    // `maxLength` must be at least 2.
    Encoded encode(std::span<const std::string> characters, std::size_t maxLength) const;

    const Vocab& vocab() const noexcept { return vocab_; }
    std::int32_t clsId() const noexcept { return clsId_; }
    std::int32_t sepId() const noexcept { return sepId_; }
    std::int32_t padId() const noexcept { return padId_; }
    std::int32_t unkId() const noexcept { return unkId_; }

private:
    Vocab vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

}  // namespace sonwright
