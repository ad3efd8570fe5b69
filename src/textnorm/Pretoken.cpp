#include "textnorm/Pretoken.hpp"

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"

namespace textnorm {

namespace {

constexpr std::string_view oneSpace = " ";
constexpr std::string_view noSpace;

// Punctuation cut off the ends of a word, one token per character.
bool isEdgeCharacter(char32_t cp) {
    switch (cp) {
        case U'!': case U'"': case U'(': case U')': case U',': case U'.': case U':':
        case U';': case U'?': case U'[': case U']': case U'`': case U'{': case U'}':
            return true;
        default:
            return false;
    }
}

// Characters that stand as tokens of their own wherever they occur inside a word.
bool isSplitCharacter(char32_t cp) {
    switch (cp) {
        case U'!': case U'\'': case U'(': case U')': case U'?': case U'[': case U']':
        case U'{': case U'}': case U'\u00A7': case U'\u2013':
            return true;
        default:
            return false;
    }
}

// After one of these a letter or digit gets a space of its own when pieces are joined.
bool isClosingMark(char32_t cp) {
    return cp == U'!' || cp == U')' || cp == U'?' || cp == U']' || cp == U'}' || cp == U'\u2013';
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Code points of one word and where each begins; reused from word to word.
struct WordScratch {
    std::vector<char32_t> cps;
    std::vector<std::size_t> bounds;
};

void cutWord(std::string_view word, std::string_view space, WordScratch& scratch, std::vector<Pretoken>& tokens) {
    // Only the word's first token carries the space that stood before the word.
    const auto push = [&](std::string_view text) {
        tokens.push_back({std::string(text), space});
        space = noSpace;
    };
    auto& [cps, bounds] = scratch;
    cps.clear();
    bounds.assign(1, 0);
    for (std::size_t offset = 0; offset < word.size();) {
        cps.push_back(utf8::decode(word, offset));
        bounds.push_back(offset);
    }
    const std::size_t count = cps.size();
    std::size_t lead = 0;
    while (lead < count && isEdgeCharacter(cps[lead])) ++lead;
    if (lead == count) {
        for (std::size_t k = 0; k < count; ++k) push(word.substr(bounds[k], bounds[k + 1] - bounds[k]));
        return;
    }
    std::size_t trail = count;
    while (isEdgeCharacter(cps[trail - 1])) --trail;  // stops at the core, which is not empty

    for (std::size_t k = 0; k < lead; ++k) push(word.substr(bounds[k], bounds[k + 1] - bounds[k]));
    std::size_t runStart = lead;
    for (std::size_t k = lead; k < trail; ++k) {
        if (!isSplitCharacter(cps[k])) continue;
        if (runStart < k) push(word.substr(bounds[runStart], bounds[k] - bounds[runStart]));
        push(word.substr(bounds[k], bounds[k + 1] - bounds[k]));
        runStart = k + 1;
    }
    if (runStart < trail) push(word.substr(bounds[runStart], bounds[trail] - bounds[runStart]));
    for (std::size_t k = trail; k < count; ++k) push(word.substr(bounds[k], bounds[k + 1] - bounds[k]));
}

}  // namespace

std::vector<Pretoken> pretokenize(std::string_view text) {
    const auto words = splitWhitespace(text);
    std::vector<Pretoken> tokens;
    tokens.reserve(words.size() + words.size() / 4);  // most words are one token, a few carry marks
    WordScratch scratch;
    bool first = true;
    for (const std::string_view word : words) {
        cutWord(word, first ? noSpace : oneSpace, scratch, tokens);
        first = false;
    }
    return tokens;
}

void push_detokenized(std::string& out, std::string_view space_before, std::string_view piece) {
    if (space_before == oneSpace) {
        out += oneSpace;
    } else if (!out.empty() && !piece.empty() && isAsciiAlphanumeric(piece.front()) &&
               isClosingMark(utf8::lastCodePoint(out))) {
        out += oneSpace;
    }
    out += piece;
}

}  // namespace textnorm
