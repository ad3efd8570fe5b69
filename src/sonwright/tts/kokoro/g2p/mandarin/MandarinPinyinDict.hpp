#pragma once
// The readings the Mandarin front end looks up: the tone-marked pinyin of multi-character
// phrases, keyed by the phrase, and the candidate readings of single characters, keyed by
// code point, read from the two binary files of the Mandarin assets.
//
//     auto dict = MandarinPinyinDict::load(dir / "pinyin_single.bin", dir / "pinyin_phrases.bin");
//     dict.singles().at(U'中');            // {"zhōng", "zhòng"}: the default reading first
//     dict.phrases().at("你好");           // {"nǐ", "hǎo"}: one reading per character
//
// Both files are records up to their end, no header, little-endian:
//   "pinyin_single.bin"   u32 code point, u8 count, count × (u8 length L, L bytes UTF-8)
//   "pinyin_phrases.bin"  u16 key length K, K bytes UTF-8 key, u8 count, count × reading
// Every length is checked before it is read and every text must be valid UTF-8; a later record
// with the same key replaces an earlier one. Readings are kept exactly as the file holds them;
// phrase keys are kept in Normalization Form C, so that lookups compare by canonical
// equivalence. An immutable value, shared freely between threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class MandarinPinyinDictLoadErrorKind {
    truncated,  // a part of a record runs past the end of the file or is not valid UTF-8
};

class MandarinPinyinDict {
public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

    class LoadError : public KindedError<MandarinPinyinDictLoadErrorKind> {
    public:
        // "Mandarin G2P dict " + name + " is truncated"; `file` is the file read, when known.
        static LoadError truncated(std::string name, std::filesystem::path file = {});

        // Where the file ran short or failed to decode ("singles pinyin payload", "phrases utf8"…).
        const std::string& name() const noexcept { return detail(); }
        // The file the bytes came from; empty when parsed from memory.
        using KindedError::location;

    private:
        LoadError(Kind kind, std::string description, std::string name, std::filesystem::path file)
            : KindedError(kind, std::move(description), std::move(name), std::move(file)) {}
    };

    // Stores both maps; `maxPhraseCharCount` becomes the most characters of any phrase key.
    MandarinPinyinDict(Phrases phrases, Singles singles);

    // The single-character map of a "pinyin_single.bin" image. Throws LoadError at the first
    // defect: "singles" (a record header runs short), "singles pinyin" (a length byte is
    // missing), "singles pinyin payload" (a reading runs past the end), "singles pinyin utf8".
    static Singles parseSingles(std::span<const std::byte> data);
    // The phrase map of a "pinyin_phrases.bin" image. Throws LoadError at the first defect:
    // "phrases", "phrases payload" (the key or its count byte runs past the end),
    // "phrases utf8" (the key), "phrases pinyin", "phrases pinyin payload",
    // "phrases pinyin utf8" (a reading).
    static Phrases parsePhrases(std::span<const std::byte> data);

    // Reads and parses the single-character file, then the phrase file. A file that cannot be
    // read throws the file system's std::system_error, naming it; a parse failure throws
    // LoadError carrying the file. Nothing is kept of a failed load.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

    const Phrases& phrases() const noexcept { return phrases_; }
    const Singles& singles() const noexcept { return singles_; }
    // The most user-perceived characters (grapheme clusters) of any phrase key; at least 1.
    std::size_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

private:
    Phrases phrases_;
    Singles singles_;
    std::size_t maxPhraseCharCount_ = 1;
};

}  // namespace sonwright
