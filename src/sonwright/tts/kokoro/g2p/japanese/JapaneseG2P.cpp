/*
 * Loads the dictionary and the word list in the constructor, then hands each trimmed text to
 * JapaneseCutlet::phonemize together with both. Empty input and an empty result both become an
 * inputProcessingFailed error, so a returned string is never empty. The word set is filled once
 * and only read afterwards.
 */
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseG2P.hpp"

#include <system_error>

#include <unicode/uchar.h>

#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivFiles.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"

namespace sonwright {
namespace {

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)) {
    // The initializer list has already opened the dictionary, so a fault there is reported before
    // the word list is touched.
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
    std::size_t lineStart = 0;
    // A CR LF pair counts as two breaks: "a\r\nb" yields "a", an empty line and "b", and the empty
    // one is dropped here.
    const auto addLine = [&](std::size_t end) {
        const auto line = UnicodeText::trimmingWhitespaceAndNewlines(text.substr(lineStart, end - lineStart));
        if (!line.empty()) words.emplace(line);
    };
    for (const auto& scalar : rozuriZivScalars(text)) {
        if (!scalar.valid || !isLineBreak(static_cast<UChar32>(scalar.value))) continue;
        addLine(scalar.start);
        lineStart = scalar.start + scalar.length;
    }
    // The last line may have no break after it; without this call its word would be lost.
    addLine(text.size());
    return words;
}

std::string JapaneseG2P::phonemize(std::string_view text) const {
    std::lock_guard lock(mutex_);
    const auto content = UnicodeText::trimmingWhitespaceAndNewlines(text);
    if (content.empty()) throw RozuriZivError::inputProcessingFailed("Japanese G2P received empty text.");
    auto phonemes = JapaneseCutlet::phonemize(content, tokenizer_, dictionaryWords_);
    if (phonemes.empty()) {
        throw RozuriZivError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) + "'.");
    }
    return phonemes;
}

}  // namespace sonwright
