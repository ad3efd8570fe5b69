/*
 * Parses the polyphone text into a list of characters, a sorted list of distinct readings and, per
 * character, the indices of its readings in that sorted list. The constructor does all the
 * building, and load only maps the file, checks its encoding and hands the text over. Lookups by
 * character normalize their argument to NFC first, because the stored keys are in that form.
 * Lookups by label are bounds-checked indexing, optionally followed by rewriting the tone mark as
 * a digit.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "platform/MappedFile.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {
namespace {

// The lines of `text`, split at every CR and LF, empty pieces dropped.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    // The bound includes text.size() so that text ending in a line break takes one more turn,
    // finds an empty piece and leaves through the break below. CR LF also yields an empty piece
    // between its two characters, which is dropped.
    while (start <= text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) result.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(std::string detail) {
    return {Kind::malformed, "POLYPHONIC_CHARS.txt parse error: " + detail, detail};
}

// Works in two passes, because a label's index is its rank among all readings and is known only
// after the last line. The first pass collects the characters and readings, the second turns the
// readings into indices.
MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::vector<std::pair<std::string, std::vector<std::string>>> readingsByChar;  // in order of first appearance
    std::set<std::string> readings;  // NFC forms: std::string orders by bytes, which is the order of the labels
    for (const auto line : lines(text)) {
        const auto trimmed = UnicodeText::trimmingWhitespace(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto separator = trimmed.find_first_of(" \t");
        if (separator == std::string_view::npos) {
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(trimmed) + "'");
        }
        const auto column = trimmed.substr(0, separator);
        if (StringUtils::characterViews(column).size() != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + std::string(column) + "'");
        }
        const auto character = StringUtils::nfc(column);
        // Trimming again allows several separators between the columns; any whitespace inside the
        // reading stays.
        auto reading = StringUtils::nfc(UnicodeText::trimmingWhitespace(trimmed.substr(separator + 1)));
        const auto found = charIndex_.find(character);
        if (found == charIndex_.end()) {
            // The size is taken before the push, so the index is the character's position in
            // chars_. readingsByChar grows in step with it, which lets the same index address
            // both.
            charIndex_.emplace(character, chars_.size());
            chars_.push_back(character);
            readingsByChar.push_back({character, {}});
        }
        readingsByChar[charIndex_.at(character)].second.push_back(reading);
        // The move has to come after the copy into readingsByChar, as it empties the local string.
        readings.insert(std::move(reading));
    }

    labels_.assign(readings.begin(), readings.end());
    // The keys are views into the strings of labels_, which must not change while this map is in
    // use.
    std::map<std::string_view, std::size_t> labelIndex;
    for (std::size_t i = 0; i < labels_.size(); ++i) labelIndex.emplace(labels_[i], i);
    for (const auto& [character, list] : readingsByChar) {
        auto& candidates = candidatesByChar_[character];
        for (const auto& reading : list) {
            const auto index = labelIndex.at(reading);
            // The linear search drops repeats while keeping file order, which a set of indices
            // would lose.
            if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) candidates.push_back(index);
        }
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
    // The mapping has to outlive the parsing of the view below. The catalog keeps its own strings,
    // so nothing refers to the mapping afterwards.
    const platform::MappedFile mapped(file);
    const auto bytes = mapped.bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!UnicodeText::isValidUTF8(text)) {
        throw std::filesystem::filesystem_error("the polyphone catalog is not UTF-8 text", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return MandarinPolyphoneCatalog(text);
}

std::optional<std::size_t> MandarinPolyphoneCatalog::charIndex(std::string_view character) const {
    const auto found = charIndex_.find(StringUtils::nfc(character));
    if (found == charIndex_.end()) return std::nullopt;
    return found->second;
}

// The pointer refers to a vector inside the catalog, so it must not be used after the catalog is
// gone.
const std::vector<std::size_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(StringUtils::nfc(character));
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::ptrdiff_t label) const {
    // The sign is tested first, since a negative label cast to size_t would become a huge index.
    if (label < 0 || static_cast<std::size_t>(label) >= labels_.size()) return std::nullopt;
    return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::ptrdiff_t label) const {
    const auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return {};
    static constexpr std::pair<std::string_view, char> marks[] = {
        {"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
    const auto last = StringUtils::lastCharacter(label);
    for (const auto& [mark, digit] : marks) {
        // The mark is cut by its byte length: "ㄒㄧㄥˊ" has 11 bytes, loses the 2 of "ˊ" and becomes
        // "ㄒㄧㄥ2".
        if (last == mark) return std::string(label.substr(0, label.size() - mark.size())) + digit;
    }
    return std::string(label) + "1";
}

}  // namespace sonwright
