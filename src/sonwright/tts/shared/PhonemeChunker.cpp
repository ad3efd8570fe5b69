/*
 * Splits text greedily from left to right into pieces of limited length. CharacterRun first
 * divides the text into characters, and chunk then works on character indices, so a cut cannot
 * fall inside a character. Each round picks an end within the window, emits the trimmed piece and
 * resumes at the next character that is not whitespace.
 */
#include "sonwright/tts/shared/PhonemeChunker.hpp"

#include <cstddef>

#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

// The text's characters as written, with what the chunker asks of each.
class CharacterRun {
public:
    // Holds views only, so the text must outlive the run.
    explicit CharacterRun(std::string_view text) : characters_(StringUtils::characterViews(text)) {}

    std::size_t size() const { return characters_.size(); }
    std::string_view character(std::size_t i) const { return characters_[i]; }
    bool isWhitespace(std::size_t i) const { return StringUtils::isWhitespaceCharacter(characters_[i]); }

    // Characters [start, end) with whitespace characters trimmed from both ends, or nothing
    // when only whitespace is left. The characters are adjacent views into one text.
    void appendTrimmed(std::size_t start, std::size_t end, std::vector<std::string>& pieces) const {
        while (start < end && isWhitespace(start)) ++start;
        while (end > start && isWhitespace(end - 1)) --end;
        if (start == end) return;
        const char* first = characters_[start].data();
        const char* last = characters_[end - 1].data() + characters_[end - 1].size();
        pieces.emplace_back(first, static_cast<std::size_t>(last - first));
    }

private:
    std::vector<std::string_view> characters_;
};

}  // namespace

const PhonemeChunker::CharacterSet& PhonemeChunker::defaultBoundaryPunctuation() {
    static const CharacterSet marks{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return marks;
}

std::vector<std::string> PhonemeChunker::chunk(std::string_view text, int maxLength,
                                               const CharacterSet& boundaryPunctuation) {
    if (maxLength < 1) fatalError("PhonemeChunker.chunk needs a maxLength of at least 1", "PhonemeChunker");
    const auto limitLength = static_cast<std::size_t>(maxLength);
    const CharacterRun characters(text);
    const std::size_t n = characters.size();
    std::vector<std::string> pieces;
    if (n == 0) return pieces;
    if (n <= limitLength) {
        characters.appendTrimmed(0, n, pieces);
        return pieces;
    }

    const auto isSplitPoint = [&](std::size_t i) {
        return characters.isWhitespace(i) || boundaryPunctuation.contains(std::string(characters.character(i)));
    };
    const auto skipWhitespace = [&](std::size_t i) {
        while (i < n && characters.isWhitespace(i)) ++i;
        return i;
    };

    // Starting on a character that is not whitespace means that each piece keeps at least that
    // character after trimming.
    std::size_t start = skipWhitespace(0);
    // skipWhitespace stops at n, so the subtraction cannot wrap. With maxLength 5, "ab, cde" has 7
    // characters: the scan from index 4 finds the space at 3, "ab," is emitted and "cde" is left
    // for the step after the loop.
    while (n - start > limitLength) {
        const std::size_t limit = start + limitLength;
        // Stands when the window holds no split point, which makes the cut hard; end is past start
        // either way, so the loop advances.
        std::size_t end = limit;
        // The last split point of the window, its first character excepted.
        for (std::size_t i = limit - 1; i > start; --i) {
            if (isSplitPoint(i)) {
                end = i + 1;
                break;
            }
        }
        characters.appendTrimmed(start, end, pieces);
        start = skipWhitespace(end);
    }
    if (start < n) characters.appendTrimmed(start, n, pieces);
    return pieces;
}

}  // namespace sonwright
