#pragma once
// A Japanese morphological dictionary in MeCab's compiled formats (version 102), read in
// place: the system lexicon "sys.dic", the unknown-word lexicon "unk.dic", the character
// properties "char.bin" and the connection costs "matrix.bin" of one folder. Every file is
// checked at opening (headers and sizes); afterwards every lookup is bounded by the mapped
// sizes and never fails. Integers in the files are little-endian.
//
//     const JapaneseMecabDictionary dictionary(folder);
//     for (const auto& entry : dictionary.system().entries(utf8, offset)) { … }
//
// Immutable once opened: any thread may read it. The files stay mapped for its lifetime.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class MappedFile;
}  // namespace platform

namespace sonwright {

class JapaneseMecabDictionary {
public:
    // One token of a lexicon, found under a key of `byteLength` bytes.
    struct Entry {
        std::size_t byteLength = 0;
        std::uint16_t leftID = 0;
        std::uint16_t rightID = 0;
        std::int16_t cost = 0;
        std::uint32_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };

    // The first three fields of a feature text; "*" and missing fields are empty.
    struct Feature {
        std::string head;
        std::string pron;
        std::string kana;
        bool operator==(const Feature&) const = default;
    };

    // The properties of one character: its category set (bit k: category k), its default
    // category, the longest unknown word it starts (in characters), and the group and invoke
    // flags of unknown-word handling.
    struct CharInfo {
        std::uint32_t type = 0;
        std::uint8_t defaultType = 0;
        std::uint8_t length = 0;
        bool group = false;
        bool invoke = false;
        bool operator==(const CharInfo&) const = default;
    };

    // A compiled lexicon: a double array over the UTF-8 bytes of its keys whose terminals
    // name runs of tokens, the tokens, and their feature texts.
    class Lexicon {
    public:
        // A terminal value and the bytes matched to reach it.
        struct Match {
            std::uint32_t value = 0;
            std::size_t length = 0;
            bool operator==(const Match&) const = default;
        };

        // Maps and checks the file. Throws RozuriZivError modelNotLoaded naming the file and the
        // fault, std::system_error when it cannot be read.
        explicit Lexicon(const std::filesystem::path& url);

        // Every key that is a prefix of `bytes` from `from` on, shortest first.
        std::vector<Match> commonPrefixSearch(std::span<const std::uint8_t> bytes, std::size_t from) const;
        // The tokens of those keys, in match order; tokens past the section are skipped.
        std::vector<Entry> entries(std::span<const std::uint8_t> bytes, std::size_t from) const;
        // The tokens whose key is exactly `key`.
        std::vector<Entry> entriesForExactKey(std::string_view key) const;
        // The feature text at `offset` of the feature section; empty fields past its end.
        Feature feature(std::uint32_t offset) const;

        std::size_t dartsUnits() const { return dartsUnits_; }
        std::size_t tokenCount() const { return tokenCount_; }
        std::size_t featuresLength() const { return featuresLength_; }
        std::uint32_t leftSize() const { return leftSize_; }
        std::uint32_t rightSize() const { return rightSize_; }

    private:
        std::int32_t base(std::size_t unit) const;
        std::uint32_t check(std::size_t unit) const;

        std::shared_ptr<const platform::MappedFile> file_;
        std::span<const std::uint8_t> data_;
        static constexpr std::size_t dartsOffset_ = 72;
        std::size_t dartsUnits_ = 0;
        std::size_t tokensOffset_ = 0;
        std::size_t tokenCount_ = 0;
        std::size_t featuresOffset_ = 0;
        std::size_t featuresLength_ = 0;
        std::uint32_t leftSize_ = 0;
        std::uint32_t rightSize_ = 0;
    };

    // Opens sys.dic, unk.dic, char.bin and matrix.bin of `directory`, in that order, and checks
    // that both lexicons have the matrix's context counts (the system lexicon first). Throws
    // RozuriZivError modelNotLoaded with the fault, std::system_error for a file that cannot be
    // read; nothing stays open after a failure.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);
    ~JapaneseMecabDictionary();
    JapaneseMecabDictionary(const JapaneseMecabDictionary&) = delete;
    JapaneseMecabDictionary& operator=(const JapaneseMecabDictionary&) = delete;

    // Checks one downloaded file by its name: "sys.dic" and "unk.dic" as lexicons, "char.bin"
    // and "matrix.bin" as their formats, any other file only for being non-empty. Throws as
    // the constructor does ("Japanese G2P asset <name> is empty" for an empty other file).
    static void validateAsset(std::string_view name, const std::filesystem::path& location);

    // The properties of `scalar`; code points from U+FFFF up read the entry of U+0000.
    CharInfo charInfo(char32_t scalar) const;
    // The cost of a word with right context `rightID` followed by one with left context
    // `leftID`; 0 for ids outside the matrix.
    std::int16_t connectionCost(std::uint32_t rightID, std::uint32_t leftID) const;

    const Lexicon& system() const { return system_; }
    const Lexicon& unknown() const { return unknown_; }
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }
    std::uint32_t leftSize() const { return leftSize_; }
    std::uint32_t rightSize() const { return rightSize_; }

private:
    Lexicon system_;
    Lexicon unknown_;
    std::shared_ptr<const platform::MappedFile> charFile_;
    std::span<const std::uint8_t> charData_;
    std::vector<std::string> categoryNames_;
    std::size_t charMapOffset_ = 0;
    std::shared_ptr<const platform::MappedFile> matrixFile_;
    std::span<const std::uint8_t> matrix_;
    std::uint32_t leftSize_ = 0;
    std::uint32_t rightSize_ = 0;
};

}  // namespace sonwright
