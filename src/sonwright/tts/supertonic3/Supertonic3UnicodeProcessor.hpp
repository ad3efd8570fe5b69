#pragma once
// Turns the text of one chunk and its language code into the models' text input: a row of
// 128 character ids and a mask. The text is normalised first (compatibility decomposition,
// emoji and decorative signs removed, symbols and punctuation rewritten, white space
// collapsed, a closing full stop where none is), then wrapped in its language tag
// ("<en>Hi.</en>"); every Unicode scalar is looked up in the repository's
// "unicode_indexer.json" table (−1 beyond it). Text past 128 scalars is cut.
//
//     Supertonic3UnicodeProcessor processor(indexer);
//     auto [ids, mask] = processor.encode({"Hello world"}, {"en"});
//
// An immutable value; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace sonwright {

class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids;       // one row of 128 per text
        std::vector<std::vector<std::vector<float>>> mask;  // texts × 1 × 128
    };

    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer) : indexer_(std::move(indexer)) {}

    const std::vector<std::int64_t>& indexer() const { return indexer_; }

    // `texts` and `languages` pair by position (equal lengths). Throws
    // Supertonic3Error.unsupportedLanguage for a code outside the 32, returning nothing.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // The normalised, tagged text (before the cut at 128 scalars). The code is not checked.
    static std::string preprocess(const std::string& text, const std::string& lang);

    // One matrix of one row of `maxLen` per length: min(n, maxLen) ones, then zeros.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths,
                                                            std::int64_t maxLen);

private:
    std::vector<std::int64_t> indexer_;
};

}  // namespace sonwright
