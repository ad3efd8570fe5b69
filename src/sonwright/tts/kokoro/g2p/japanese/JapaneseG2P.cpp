#include "sonwright/tts/kokoro/g2p/japanese/JapaneseG2P.hpp"

#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivFiles.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"

namespace sonwright {
namespace {

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// `text` without the White_Space scalars at both ends.
std::string_view trimmed(std::string_view text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        auto next = start;
        UChar32 c = 0;
        U8_NEXT(data, next, length, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        auto previous = end;
        UChar32 c = 0;
        U8_PREV(data, start, previous, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)) {
    const auto file = directory / "ja_words.txt";
    const auto text = RozuriZivFiles::readWhole(file);
    if (!UnicodeText::isValidUTF8(text)) {
        throw std::filesystem::filesystem_error("the word list is not UTF-8 text", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    dictionaryWords_ = wordsOf(text);
}

std::unordered_set<std::string> JapaneseG2P::wordsOf(std::string_view text) {
    std::unordered_set<std::string> words;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t lineStart = 0;
    std::int32_t offset = 0;
    const auto addLine = [&](std::int32_t end) {
        const auto line = trimmed(text.substr(static_cast<std::size_t>(lineStart), static_cast<std::size_t>(end - lineStart)));
        if (!line.empty()) words.emplace(line);
    };
    while (offset < length) {
        const auto start = offset;
        UChar32 c = 0;
        U8_NEXT(data, offset, length, c);
        if (!isLineBreak(c)) continue;
        addLine(start);
        lineStart = offset;
    }
    addLine(length);
    return words;
}

std::string JapaneseG2P::phonemize(std::string_view text) const {
    std::lock_guard lock(mutex_);
    const auto content = trimmed(text);
    if (content.empty()) throw RozuriZivError::inputProcessingFailed("Japanese G2P received empty text.");
    auto phonemes = JapaneseCutlet::phonemize(content, tokenizer_, dictionaryWords_);
    if (phonemes.empty()) {
        throw RozuriZivError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) + "'.");
    }
    return phonemes;
}

}  // namespace sonwright
