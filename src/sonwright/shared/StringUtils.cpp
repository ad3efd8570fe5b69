#include "sonwright/shared/StringUtils.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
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
        // ASCII is its own canonical form, and every byte a character but CR LF.
        std::vector<std::string> result;
        result.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            result.emplace_back(text.substr(i, length));
            i += length - 1;
        }
        return result;
    }
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) nfc = nullptr;

    std::vector<std::string> result;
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
            const int32_t end = unicode.moveIndex32(start, 1);
            append(start, end);
            start = end;
        }
    }
    return result;
}

std::vector<std::size_t> StringUtils::characterBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries;
    boundaries.reserve(text.size() + 1);
    if (isAscii(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') continue;
            boundaries.push_back(i);
        }
        boundaries.push_back(text.size());
        return boundaries;
    }

    // Decode to UTF-16 ourselves, each invalid sequence as one U+FFFD, keeping where each
    // code unit's bytes start: the iterator's positions map back to the text as written.
    icu::UnicodeString unicode;
    std::vector<std::size_t> byteOffsets;
    byteOffsets.reserve(text.size() + 1);
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const auto start = static_cast<std::size_t>(i);
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) c = 0xFFFD;
        unicode.append(c);
        byteOffsets.push_back(start);
        if (c > 0xFFFF) byteOffsets.push_back(start);
    }
    byteOffsets.push_back(text.size());

    if (icu::BreakIterator* iterator = characterIterator()) {
        iterator->setText(unicode);
        for (int32_t position = iterator->first(); position != icu::BreakIterator::DONE; position = iterator->next()) {
            boundaries.push_back(byteOffsets[static_cast<std::size_t>(position)]);
        }
    } else {
        // Without break rules, fall back to code points.
        for (int32_t position = 0; position < unicode.length(); position = unicode.moveIndex32(position, 1)) {
            boundaries.push_back(byteOffsets[static_cast<std::size_t>(position)]);
        }
        boundaries.push_back(text.size());
    }
    if (boundaries.empty()) boundaries.push_back(0);
    return boundaries;
}

std::size_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) return levenshteinDistance(asciiCharacters(a), asciiCharacters(b));
    // Number the distinct characters so that the table compares integers.
    std::unordered_map<std::string, std::uint32_t> numbers;
    const auto numbered = [&](std::string_view text) {
        std::vector<std::uint32_t> ids;
        for (auto& character : characters(text)) {
            ids.push_back(numbers.try_emplace(std::move(character), static_cast<std::uint32_t>(numbers.size())).first->second);
        }
        return ids;
    };
    const auto first = numbered(a);
    const auto second = numbered(b);
    return levenshteinDistance(first, second);
}

}  // namespace sonwright
