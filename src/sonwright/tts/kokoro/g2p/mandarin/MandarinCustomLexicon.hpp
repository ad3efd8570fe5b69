#pragma once
// Pronunciations a user fixes for whole words of Mandarin text: a word maps to one token per
// syllable, a tone-digit pinyin syllable ("zi4") or a bopomofo string ("@ㄗ4") passed through
// unchanged. The Mandarin pipeline looks for these words first, longest match first.
//
//     const auto lexicon = MandarinCustomLexicon::parse("# word  tokens\n重庆 chong2 qing4\n");
//     const auto match = lexicon.longestMatch(characters, 0);   // {2, tokens} at 重庆
//
// Text form: lines separated by line feeds (one trailing carriage return is dropped), trimmed
// of space separators and tabs; empty lines and lines beginning with "#" are skipped; other
// lines are fields separated by white space, the word then its tokens. Words are compared by
// canonical equivalence. An immutable value, shared freely between threads.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.hpp"

namespace sonwright {

class MandarinCustomLexicon {
public:
    // Bopomofo text emitted as it stands, its tone given by a digit.
    struct Bopomofo {
        std::string text;
        bool operator==(const Bopomofo&) const = default;
    };
    // A pinyin syllable (converted like dictionary readings) or bopomofo text.
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
    // Word (in Normalization Form C) → its tokens in reading order.
    using Entries = std::unordered_map<std::string, std::vector<Token>>;

    MandarinCustomLexicon() = default;
    // Stores `entries` (their words put in Normalization Form C); never fails.
    explicit MandarinCustomLexicon(Entries entries);

    // No words; made once.
    static const MandarinCustomLexicon& empty();

    // Parses the text form. Throws RozuriZivError inputProcessingFailed: a line with a word
    // but no token ("line <n> has no tokens: '<line>'"), a word on a second line ("duplicate
    // word '<word>' on line <n>"), then the token errors of fromTokenStrings.
    static MandarinCustomLexicon parse(std::string_view text);
    // Reads and parses a file: the file system's error when it cannot be read,
    // inputProcessingFailed ("file is not valid UTF-8 at <path>") when it is not UTF-8 text.
    static MandarinCustomLexicon load(const std::filesystem::path& file);
    // Converts token strings: "@" and bopomofo symbols, tone digits 1…5 and the kept
    // punctuation, or tone-digit pinyin that has a bopomofo form. Throws RozuriZivError
    // inputProcessingFailed naming the word and the token at fault.
    static MandarinCustomLexicon fromTokenStrings(const std::map<std::string, std::vector<std::string>>& entries);

    const Entries& entries() const noexcept { return entries_; }
    // The most characters of any word; 0 without words.
    std::size_t maxKeyCharCount() const noexcept { return maxKeyCharCount_; }
    std::size_t count() const noexcept { return entries_.size(); }
    bool isEmpty() const noexcept { return entries_.empty(); }

    struct Match {
        std::size_t length;                // characters of the word
        const std::vector<Token>* tokens;  // owned by the lexicon
    };
    // The longest word starting at `start` of `characters` (user-perceived characters in
    // Normalization Form C); none when no word starts there. At most maxKeyCharCount() look-ups.
    std::optional<Match> longestMatch(std::span<const std::string> characters, std::size_t start) const;

    // The words of both; where both have a word, `other`'s tokens.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    Entries entries_;
    std::size_t maxKeyCharCount_ = 0;
};

}  // namespace sonwright
