#pragma once
// The Japanese front end of the Kokoro synthesizer: opens the MeCab-format dictionary and the
// compound word list ("ja_words.txt") of one asset folder once, then turns texts into the
// phoneme string the model reads (tokenizer, then romanisation).
//
//     const JapaneseG2P frontEnd(assetFolder);
//     const auto phonemes = frontEnd.phonemize("東京へ行く");
//
// Thread safety: phonemize() runs one call at a time (callers wait their turn); the
// dictionary, tokenizer and word list never change after construction.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sonwright/tts/kokoro/g2p/japanese/JapaneseTokenizer.hpp"

namespace sonwright {

class JapaneseG2P {
public:
    // Opens the dictionary of `directory` and reads its word list: one word per non-empty line
    // (any line-break kind), trimmed of white space. Throws the dictionary's errors
    // (RozuriZivError modelNotLoaded, file errors) and std::filesystem::filesystem_error when
    // the word list is missing, unreadable or not UTF-8.
    explicit JapaneseG2P(const std::filesystem::path& directory);

    // The phonemes of `text`. Throws RozuriZivError inputProcessingFailed with "Japanese G2P
    // received empty text." for text of white space only, and "Japanese G2P produced no
    // phonemes for '<text>'." (the text as given) when nothing could be read.
    std::string phonemize(std::string_view text) const;

    const std::unordered_set<std::string>& dictionaryWords() const { return dictionaryWords_; }

    // The trimmed, non-empty lines of `text`, split at every line-break kind.
    static std::unordered_set<std::string> wordsOf(std::string_view text);

private:
    JapaneseTokenizer tokenizer_;
    std::unordered_set<std::string> dictionaryWords_;
    mutable std::mutex mutex_;
};

}  // namespace sonwright
