/*
 * Cuts UTF-8 text into user-perceived characters with ICU's character break iterator, and offers
 * normalisation, comparison and edit distance beside it. There are two routes: characters returns
 * normalised copies, whereas visitCharacters hands out unaltered slices, on which characterViews,
 * characterCount and lastCharacter rest. ASCII text skips ICU on both, since CR LF is the one pair
 * that needs joining there. The break iterator is shared by the calls made on one thread, so each
 * use sets its own text first.
 */
#include "sonwright/shared/StringUtils.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace sonwright {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every ASCII byte is a character of its own, except that CR LF is one.
std::vector<std::uint32_t> asciiCharacters(std::string_view text) {
    // One above the largest byte value, so the pair cannot be confused with a single character:
    // "a\r\nb" becomes 0x61, 0x100, 0x62.
    constexpr std::uint32_t crlf = 0x100;
    std::vector<std::uint32_t> ids;
    ids.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ids.push_back(crlf);
            ++i;
        } else {
            ids.push_back(static_cast<unsigned char>(text[i]));
        }
    }
    return ids;
}

// One character iterator per thread: making one costs far more than a short comparison.
icu::BreakIterator* characterIterator() {
    // The iterator holds a text and a position, so threads must not share one. If ICU cannot
    // create it, the null result stays for the life of the thread and callers take their code
    // point fallback.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

}  // namespace

std::vector<std::string> StringUtils::characters(std::string_view text) {
    if (isAscii(text)) {
        // ASCII is its own canonical form.
        std::vector<std::string> result;
        for (const auto character : characterViews(text)) result.emplace_back(character);
        return result;
    }
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without a normaliser the clusters are still returned, just as they were decoded.
    if (U_FAILURE(status)) nfc = nullptr;

    std::vector<std::string> result;
    // Offsets are UTF-16 units into `unicode`, not bytes of `text`. Each cluster is normalised
    // after the cut, and one that fails to normalise is kept as it is.
    const auto append = [&](int32_t start, int32_t end) {
        icu::UnicodeString cluster(unicode, start, end - start);
        if (nfc) {
            UErrorCode normalizeStatus = U_ZERO_ERROR;
            icu::UnicodeString normalized = nfc->normalize(cluster, normalizeStatus);
            if (U_SUCCESS(normalizeStatus)) cluster = std::move(normalized);
        }
        std::string utf8;
        result.push_back(cluster.toUTF8String(utf8));
    };

    if (icu::BreakIterator* iterator = characterIterator()) {
        iterator->setText(unicode);
        int32_t start = iterator->first();
        for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
            append(start, end);
            start = end;
        }
    } else {
        // Without break rules, fall back to code points.
        for (int32_t start = 0; start < unicode.length();) {
            // Moving by one code point keeps a surrogate pair together.
            const int32_t end = unicode.moveIndex32(start, 1);
            append(start, end);
            start = end;
        }
    }
    return result;
}

namespace {

// Calls `visit` with each user-perceived character of `text` as it stands in it, in order,
// until it returns false.
template <typename Visit>
void visitCharacters(std::string_view text, Visit visit) {
    if (text.empty()) return;
    if (isAscii(text)) {
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            if (!visit(text.substr(i, length))) return;
            i += length;
        }
        return;
    }
    // Over the UTF-8 bytes themselves, so that the boundaries are byte offsets into `text`.
    UErrorCode status = U_ZERO_ERROR;
    // Passing null makes ICU allocate the UText, which is why utext_close has to be reached on
    // every path below.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    icu::BreakIterator* iterator = characterIterator();
    if (U_SUCCESS(status) && iterator) iterator->setText(utext, status);
    if (U_FAILURE(status) || !iterator) {
        // Without break rules, fall back to code points.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        for (std::int32_t start = 0; start < length;) {
            std::int32_t end = start;
            UChar32 c = 0;
            // U8_NEXT advances by at least one byte even on an invalid sequence, so the loop ends
            // and the slices leave no gap.
            U8_NEXT(bytes, end, length, c);
            if (!visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))) break;
            start = end;
        }
    } else {
        // `visit` must not segment another text itself: that would set a new text on this same
        // iterator and lose the position.
        std::int32_t start = iterator->first();
        for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
            // A visitor that has seen enough breaks out of the loop and does not return, so the
            // detaching and closing below still happen.
            if (!visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))) break;
            start = end;
        }
        // Detach the iterator from the text before the UText goes away.
        iterator->setText(icu::UnicodeString());
    }
    utext_close(utext);
}

}  // namespace

std::vector<std::string_view> StringUtils::characterViews(std::string_view text) {
    std::vector<std::string_view> result;
    // For ASCII the byte count is an upper bound on the characters, as CR LF can only lower it.
    if (isAscii(text)) result.reserve(text.size());
    visitCharacters(text, [&](std::string_view character) {
        result.push_back(character);
        return true;
    });
    return result;
}

std::size_t StringUtils::characterCount(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    // The visitor refuses to go on once the count reaches `limit`: with a limit of 2, "abc" stops
    // after "b" and gives 2.
    visitCharacters(text, [&](std::string_view) { return ++count < limit; });
    return count;
}

std::string_view StringUtils::lastCharacter(std::string_view text) {
    // Break rules look at little context: a cluster that is not the first of a stretch of the
    // text's end is one of the whole text too. Widen the stretch until that holds.
    for (std::size_t window = 64;; window *= 4) {
        // A text of 100 bytes is first read from byte 36, moved back if that falls inside a
        // scalar; the next window, 256, covers it from byte 0.
        std::size_t start = text.size() > window ? text.size() - window : 0;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;  // a scalar's first byte
        const auto characters = characterViews(text.substr(start));
        if (characters.empty()) return {};
        // A lone character that does not start at byte 0 may be the tail of a longer cluster, so
        // the window grows. The loop ends at the latest when the window covers the whole text.
        if (start == 0 || characters.size() > 1) return characters.back();
    }
}

std::string StringUtils::nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    std::string result;
    // The text has been through UTF-16 by now, so even without a normaliser an invalid sequence
    // comes back as U+FFFD.
    if (U_FAILURE(status)) return unicode.toUTF8String(result);
    const icu::UnicodeString normalized = normalizer->normalize(unicode, status);
    return U_FAILURE(status) ? unicode.toUTF8String(result) : normalized.toUTF8String(result);
}

bool StringUtils::canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII is unchanged by normalisation, so two ASCII texts that differ in bytes cannot be
    // equivalent.
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

bool StringUtils::isWhitespaceCharacter(std::string_view character) {
    if (character.empty()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
    std::int32_t offset = 0;
    UChar32 c = 0;
    // The first scalar decides for the whole cluster, so CR LF counts through its CR. An invalid
    // start gives a negative `c` and thus false.
    U8_NEXT(bytes, offset, static_cast<std::int32_t>(character.size()), c);
    return c >= 0 && u_isUWhiteSpace(c) != 0;
}

std::size_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    // The integer vectors select the general template in the header, which does the actual table
    // work.
    if (isAscii(a) && isAscii(b)) return levenshteinDistance(asciiCharacters(a), asciiCharacters(b));
    // Number the distinct characters so that the table compares integers.
    std::unordered_map<std::string, std::uint32_t> numbers;
    const auto numbered = [&](std::string_view text) {
        std::vector<std::uint32_t> ids;
        for (auto& character : characters(text)) {
            // A new character gets the map's size before insertion as its number, and a known one
            // keeps the number it has. Both texts share the map, so equal characters get equal
            // numbers: "né" and "ne" + U+0301 both become 0, 1, at distance 0.
            ids.push_back(numbers.try_emplace(std::move(character), static_cast<std::uint32_t>(numbers.size())).first->second);
        }
        return ids;
    };
    const auto first = numbered(a);
    const auto second = numbered(b);
    return levenshteinDistance(first, second);
}

std::string StringUtils::replacingAll(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position, and the loop below would never end.
    if (from.empty()) return text;
    // The search goes on behind the inserted text, so a `to` that contains `from` is not expanded
    // again: replacing "a" by "aa" in "aba" gives "aabaa".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace sonwright
