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

};

}  // namespace sonwright
