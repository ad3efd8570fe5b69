// post_process_punct: the spoken text gets, on each side of every ASCII punctuation mark it
// shares with the input, the spacing the input has there. Signs the grammars read as words
// («-23» moins vingt-trois) are no mark it shares.

#include <cstdint>
#include <string>
#include <vector>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/fst/Driver.hpp"

namespace textnorm::fst::driver {

namespace {

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) out += utf8::decode(text, offset);
    return out;
}

std::string withoutGravePairs(std::string_view input, std::string_view normalized) {
    if (input.find("``") == std::string_view::npos || normalized.find("``") != std::string_view::npos) {
        return std::string(input);
    }
    std::string out;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '`' && i + 1 < input.size() && input[i + 1] == '`') {
            out += '"';
            ++i;
        } else {
            out += input[i];
        }
    }
    return out;
}

bool isMark(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// A minus or plus sign that starts a number («-23», «(+5)») is read as a word by every
// language's grammars, so the spoken text has no mark for it: pairing it with a hyphen of the
// spoken words («moins vingt-trois») would move their spacing. Such signs are hidden from the
// pairing behind a character that no text holds.
void hideSignsReadAsWords(std::u32string& reference) {
    for (std::size_t i = 0; i + 1 < reference.size(); ++i) {
        const bool sign = reference[i] == U'-' || reference[i] == U'+';
        const bool beforeDigit = reference[i + 1] >= U'0' && reference[i + 1] <= U'9';
        const bool startsWord = i == 0 || isWhiteSpace(reference[i - 1]) || isMark(reference[i - 1]);
        if (sign && beforeDigit && startsWord) reference[i] = U'\uFDD0';
    }
}

// The spoken text as one piece per scalar. A piece starts as its character and can lose it
// or gain trailing spaces, but pieces are never removed, so positions stay fixed: each piece
// is its character (when kept) and a count of appended spaces.
class Pieces {
public:
    explicit Pieces(std::u32string characters)
        : characters_(std::move(characters)), kept_(characters_.size(), 1), spaces_(characters_.size(), 0) {}

    std::size_t size() const { return characters_.size(); }
    bool isExactly(std::size_t k, char32_t c) const {
        return kept_[k] != 0 ? spaces_[k] == 0 && characters_[k] == c : c == U' ' && spaces_[k] == 1;
    }
    bool isOneSpace(std::size_t k) const { return isExactly(k, U' '); }
    void clear(std::size_t k) {
        kept_[k] = 0;
        spaces_[k] = 0;
    }
    void appendSpace(std::size_t k) {
        if (spaces_[k] < 2) ++spaces_[k];  // more collapse to one at the end anyway
    }

    std::string joined() const {
        std::string out;
        out.reserve(characters_.size() + 8);
        const auto add = [&out](char32_t c) {
            if (c == U' ' && !out.empty() && out.back() == ' ') return;
            utf8::append(out, c);
        };
        for (std::size_t k = 0; k < characters_.size(); ++k) {
            if (kept_[k] != 0) add(characters_[k]);
            for (unsigned n = 0; n < spaces_[k]; ++n) add(U' ');
        }
        return out;
    }

private:
    std::u32string characters_;
    std::vector<std::uint8_t> kept_;
    std::vector<std::uint8_t> spaces_;
};

void alignMark(char32_t mark, const std::u32string& reference, Pieces& pieces) {
    const std::size_t r = reference.size();
    const std::size_t o = pieces.size();
    std::size_t inReference = 0;
    for (const char32_t c : reference) inReference += c == mark ? 1 : 0;
    if (inReference == 0) return;
    std::size_t inPieces = 0;
    for (std::size_t k = 0; k < o; ++k) inPieces += pieces.isExactly(k, mark) ? 1 : 0;
    const bool equal = inReference == inPieces;

    std::size_t i = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t nextInReference = reference.find(mark, i);
        if (nextInReference == std::u32string::npos) return;
        while (at < o && !pieces.isExactly(at, mark)) ++at;
        if (at == o) return;
        i = nextInReference;
        const bool valid = (at > 0 && i > 0 && pieces.isExactly(at - 1, reference[i - 1])) ||
                           (at + 1 < o && i + 1 < r && pieces.isExactly(at + 1, reference[i + 1]));
        if (!equal && !valid) {
            ++i;
            continue;
        }
        // A space of the spoken text stays where the input has any white space (a tab, a line
        // break, a no-break space): taking it out would run two words together.
        if (at > 0 && i > 0) {
            if (pieces.isOneSpace(at - 1) && !isWhiteSpace(reference[i - 1])) {
                pieces.clear(at - 1);
            } else if (!pieces.isOneSpace(at - 1) && reference[i - 1] == U' ') {
                pieces.appendSpace(at - 1);
            }
        }
        if (i + 1 < r && at + 1 < o) {
            if (pieces.isOneSpace(at + 1) && !isWhiteSpace(reference[i + 1])) {
                pieces.clear(at + 1);
            } else if (!pieces.isOneSpace(at + 1) && reference[i + 1] == U' ') {
                pieces.appendSpace(at);
            }
        }
        ++at;
        ++i;
    }
}

}  // namespace

std::string post_process_punct(std::string_view input, std::string_view normalized) {
    std::u32string reference = scalars(withoutGravePairs(input, normalized));
    hideSignsReadAsWords(reference);
    Pieces pieces(scalars(normalized));
    for (char32_t mark = 0x21; mark <= 0x7E; ++mark) {
        if (isMark(mark)) alignMark(mark, reference, pieces);
    }
    return pieces.joined();
}

}  // namespace textnorm::fst::driver
