// post_process_punct: the spoken text gets, on each side of every ASCII punctuation mark it
// shares with the input, the spacing the input has there.

#include <string>
#include <vector>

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

// The spoken text as one piece per scalar; a piece can become empty or gain a trailing space,
// but pieces are never removed, so positions stay fixed.
using Pieces = std::vector<std::string>;

bool isExactly(const std::string& piece, char32_t c) {
    std::string single;
    utf8::append(single, c);
    return piece == single;
}

void alignMark(char32_t mark, const std::u32string& reference, Pieces& pieces) {
    const std::size_t r = reference.size();
    const std::size_t o = pieces.size();
    std::size_t inReference = 0;
    for (const char32_t c : reference) inReference += c == mark ? 1 : 0;
    if (inReference == 0) return;
    std::size_t inPieces = 0;
    for (const auto& piece : pieces) inPieces += isExactly(piece, mark) ? 1 : 0;
    const bool equal = inReference == inPieces;

    std::size_t i = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t nextInReference = reference.find(mark, i);
        if (nextInReference == std::u32string::npos) return;
        while (at < o && !isExactly(pieces[at], mark)) ++at;
        if (at == o) return;
        i = nextInReference;
        const bool valid = (at > 0 && i > 0 && isExactly(pieces[at - 1], reference[i - 1])) ||
                           (at + 1 < o && i + 1 < r && isExactly(pieces[at + 1], reference[i + 1]));
        if (!equal && !valid) {
            ++i;
            continue;
        }
        if (at > 0 && i > 0) {
            std::string& before = pieces[at - 1];
            if (before == " " && reference[i - 1] != U' ') {
                before.clear();
            } else if (before != " " && reference[i - 1] == U' ') {
                before += ' ';
            }
        }
        if (i + 1 < r && at + 1 < o) {
            std::string& after = pieces[at + 1];
            if (after == " " && reference[i + 1] != U' ') {
                after.clear();
            } else if (after != " " && reference[i + 1] == U' ') {
                pieces[at] += ' ';
            }
        }
        ++at;
        ++i;
    }
}

}  // namespace

std::string post_process_punct(std::string_view input, std::string_view normalized) {
    const std::u32string reference = scalars(withoutGravePairs(input, normalized));
    Pieces pieces;
    for (const char32_t c : scalars(normalized)) {
        pieces.emplace_back();
        utf8::append(pieces.back(), c);
    }

    for (char32_t mark = 0x21; mark <= 0x7E; ++mark) {
        if (isMark(mark)) alignMark(mark, reference, pieces);
    }

    std::string out;
    out.reserve(normalized.size() + 8);
    for (const auto& piece : pieces) {
        for (const char c : piece) {
            if (c == ' ' && !out.empty() && out.back() == ' ') continue;
            out += c;
        }
    }
    return out;
}

}  // namespace textnorm::fst::driver
