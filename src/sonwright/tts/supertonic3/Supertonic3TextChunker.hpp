#pragma once
// Cuts text into chunks of at most `maxLen` user-perceived characters, preferring the
// largest natural unit that fits: a paragraph, sentences packed together, comma-separated
// clauses packed together, then words packed together. A word is never cut, so a word
// longer than the limit is a chunk of its own.
//
//     auto chunks = Supertonic3TextChunker::chunk("Dr. Smith arrived. He sat down.", 20);
//     // "Dr. Smith arrived.", "He sat down."
//
// Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct Supertonic3TextChunker {
    Supertonic3TextChunker() = delete;

    // Every chunk trimmed and non-empty, in reading order; none for blank text.
    static std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen);

    // Splits one chunk further until each piece's processed text (decomposed, cleaned and
    // wrapped in its language tag) fits `maxScalars` Unicode scalars, so the model's fixed
    // input never cuts text off: Hangul syllables and accented letters decompose into two or
    // three scalars each. Words are packed first; a word too long alone is cut between
    // grapheme clusters. A chunk that fits comes back as it is.
    static std::vector<std::string> splitToFit(std::string_view chunk, const std::string& language,
                                               std::int64_t maxScalars);
};

}  // namespace sonwright
