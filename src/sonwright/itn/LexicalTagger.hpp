#pragma once
// The lexical class of a word in a text, as the recognition-result normalizer asks it to tell
// a spoken symbol name ("five percent") from an ordinary word ("the trial period").
//
// Implementations must be safe to call from several threads at once.

#include <cstddef>
#include <string_view>

namespace sonwright {

class LexicalTagger {
public:
    enum class LexicalClass { noun, verb, adjective, adverb, other };

    virtual ~LexicalTagger() = default;

    // The class of the word unit that contains byte `position` of `text` (valid UTF-8);
    // `other` where no word stands (spaces, punctuation, past the end).
    virtual LexicalClass lexicalClass(std::string_view text, std::size_t position) const = 0;
};

}  // namespace sonwright
