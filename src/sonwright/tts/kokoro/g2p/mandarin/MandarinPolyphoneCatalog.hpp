#pragma once
// The polyphonic characters of the Mandarin front end and their readings, read from
// "POLYPHONIC_CHARS.txt": the label space of the polyphone model (every distinct reading, in
// the order of its UTF-8 bytes, is one output class) and, per character, the labels it may
// take.
//
//     const auto catalog = MandarinPolyphoneCatalog::load(dir / "POLYPHONIC_CHARS.txt");
//     catalog.candidates("行");                  // label indices, in file order
//     catalog.bopomofoDigitForm(label);          // "ㄒㄧㄥ2" for "ㄒㄧㄥˊ"
//
// The file: one "<character><space or tab><reading>" per line; lines end at CR or LF, are
// trimmed of space separators and tabs, and are skipped when empty or beginning with "#".
// Characters are user-perceived characters compared by canonical equivalence; readings are
// bopomofo with tone marks and are not checked. An immutable value, shared freely.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class MandarinPolyphoneCatalogLoadErrorKind { malformed };

class MandarinPolyphoneCatalog {
public:
    class LoadError : public KindedError<MandarinPolyphoneCatalogLoadErrorKind> {
    public:
        // "POLYPHONIC_CHARS.txt parse error: " + detail.
        static LoadError malformed(std::string detail);
        const std::string& detail() const noexcept { return KindedError::detail(); }

    private:
        LoadError(Kind kind, std::string description, std::string detail)
            : KindedError(kind, std::move(description), std::move(detail)) {}
    };

    // Parses the file's text. Throws LoadError malformed for a line without a separator after
    // its first column ("expected '<hanzi><sep><bopomofo>', got '<line>'") or whose first
    // column holds more than one character ("expected single hanzi in column 1, got '<col>'").
    // An empty text gives an empty catalog.
    explicit MandarinPolyphoneCatalog(std::string_view text);

    // Reads the file. Throws std::system_error naming it when it cannot be read,
    // std::filesystem::filesystem_error when it is not UTF-8, and LoadError.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

    // Every character, in order of first appearance, in Normalization Form C.
    const std::vector<std::string>& chars() const noexcept { return chars_; }
    // Every distinct reading (in Normalization Form C), ascending by UTF-8 bytes.
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    // The position of `character` in chars(); none when it is not in the file.
    std::optional<std::size_t> charIndex(std::string_view character) const;

    // The label indices of `character`'s readings, in file order without repeats; none when
    // the character is not polyphonic.
    const std::vector<std::size_t>* candidates(std::string_view character) const;
    // The label, or its toneDigitForm; none for an index outside the labels.
    std::optional<std::string> bopomofo(std::ptrdiff_t label) const;
    std::optional<std::string> bopomofoDigitForm(std::ptrdiff_t label) const;

    // The label with its trailing tone mark as a digit: "ˊ" 2, "ˇ" 3, "ˋ" 4, "˙" 5; a label
    // ending otherwise gets "1" appended; the empty label stays empty.
    static std::string toneDigitForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<std::size_t>> candidatesByChar_;
    std::unordered_map<std::string, std::size_t> charIndex_;
};

}  // namespace sonwright
