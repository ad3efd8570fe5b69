#pragma once
// Plain text for a synthesizer from text holding SSML `phoneme`, `sub` and `say-as` tags: a
// `sub` becomes its alias, a `say-as` the words of SayAsInterpreter, a `phoneme` its content,
// with the phonemes of its `ph` attribute returned as an override of that word. Other markup
// is left as written.
//
//     auto result = SSMLProcessor::process("I say <phoneme ph='t ə m ɑ t oʊ'>tomato</phoneme>.");
//     // result.text "I say tomato.", one override: wordIndex 2, tokens t ə m ɑ t oʊ
//
// Never fails. Invalid UTF-8 in a text with tags is replaced (U+FFFD) as ICU decodes it.
// Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct TtsPhoneticOverride {
    // The 0-based index of the overridden word in the returned text: the words before it.
    int wordIndex = 0;
    // The ph value split at spaces, or the whole trimmed value when it holds none.
    std::vector<std::string> tokens;
    // The ph value as written, one entry per Unicode scalar, spaces included.
    std::vector<std::string> scalarTokens;
    std::string raw;
    // The tag's content trimmed of spaces and tabs.
    std::string word;

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    // One per recognised phoneme tag, by ascending wordIndex.
    std::vector<TtsPhoneticOverride> phoneticOverrides;
};

struct SSMLProcessor {
    SSMLProcessor() = delete;

    // Text without "<" comes back unchanged. A phoneme tag's word index counts the words of
    // the returned text before its word (tags before it already replaced): letters, numbers,
    // apostrophes (' ʼ ‛ ‵ ′) and emoji hold a word together, anything else ends one.
    static SSMLProcessingResult process(std::string_view text);
};

}  // namespace sonwright
