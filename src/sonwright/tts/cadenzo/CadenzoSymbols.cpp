/*
 * Walks UTF-8 text one Unicode scalar at a time with ICU's macros and maps the scalars to model
 * ids. The table comes first: the id map is derived from its positions, so the order of the groups
 * fixes the ids. Both are function-local statics, initialized once even when threads race to the
 * first call. Encoding looks scalars up in the map, and the blanks go in as a separate step
 * afterwards.
 */
#include "sonwright/tts/cadenzo/CadenzoSymbols.hpp"

#include <unicode/utf8.h>

#include "sonwright/tts/styletts2/StyleTTS2TextCleaner.hpp"

namespace sonwright {

namespace {

// Every scalar of valid UTF-8 text; an invalid sequence gives a negative value.
template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        UChar32 scalar = 0;
        // U8_NEXT moves offset past what it read, ill-formed bytes included, so the loop always
        // advances and ends.
        U8_NEXT(text.data(), offset, length, scalar);
        visit(scalar);
    }
}

}  // namespace

const std::vector<char32_t>& CadenzoSymbols::symbols() {
    // The same groups as the StyleTTS2 table, but scalar by scalar and with "_" as the pad.
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> scalars{U'_'};
        for (const auto group : {StyleTTS2TextCleaner::punctuation, StyleTTS2TextCleaner::letters,
                                 StyleTTS2TextCleaner::ipaLetters}) {
            forEachScalar(group, [&](UChar32 scalar) { scalars.push_back(static_cast<char32_t>(scalar)); });
        }
        return scalars;
    }();
    return table;
}

const std::unordered_map<char32_t, std::int32_t>& CadenzoSymbols::scalarToID() {
    static const std::unordered_map<char32_t, std::int32_t> map = [] {
        std::unordered_map<char32_t, std::int32_t> ids;
        const auto& table = symbols();
        // Plain assignment lets a repeated scalar overwrite its earlier id; an emplace would keep
        // the first one and change the encoding.
        for (std::size_t id = 0; id < table.size(); ++id) ids[table[id]] = static_cast<std::int32_t>(id);
        return ids;
    }();
    return map;
}

std::vector<std::string> CadenzoSymbols::symbolStrings() {
    std::vector<std::string> strings;
    for (const char32_t scalar : symbols()) {
        char bytes[4];
        std::int32_t length = 0;
        // This macro checks no capacity; four bytes are enough for the longest UTF-8 sequence.
        U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(scalar));
        strings.emplace_back(bytes, static_cast<std::size_t>(length));
    }
    return strings;
}

std::vector<std::int32_t> CadenzoSymbols::sequence(std::string_view text) {
    const auto& ids = scalarToID();
    std::vector<std::int32_t> result;
    forEachScalar(text, [&](UChar32 scalar) {
        if (scalar < 0) return;
        if (const auto found = ids.find(static_cast<char32_t>(scalar)); found != ids.end()) {
            result.push_back(found->second);
        }
    });
    return result;
}

std::vector<std::int32_t> CadenzoSymbols::intersperse(const std::vector<std::int32_t>& ids) {
    // The zeros are already in place and only odd slots are written: {50, 86} becomes 0, 50, 0,
    // 86, 0, and an empty input gives a single 0.
    std::vector<std::int32_t> result(ids.size() * 2 + 1, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) result[2 * i + 1] = ids[i];
    return result;
}

}  // namespace sonwright
