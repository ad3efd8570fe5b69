#pragma once
// A word unigram and bigram language model read from an ARPA back-off file, for scoring
// completed words in the CTC beam search.
//
//     auto lm = ARPALanguageModel::load("words.arpa");
//     float s = lm.score("world", "hello");   // natural log
//
// Only the 1-gram and 2-gram sections are kept; higher orders are read past. The file's
// base-10 logarithms are stored as natural ones. The file is read in 64 KiB chunks, never
// whole. A loaded model is a plain value; concurrent reads are safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class ARPAErrorKind { cannotOpen };

class ARPAError : public KindedError<ARPAErrorKind> {
public:
    static ARPAError cannotOpen(std::string path);

    const std::string& path() const noexcept { return detail(); }

private:
    ARPAError(Kind kind, std::string path, std::string description)
        : KindedError(kind, std::move(description), std::move(path)) {}
};

struct ARPALanguageModel {
    struct Entry {
        float logProb = 0.0F;  // natural log of the probability
        float backoff = 0.0F;  // natural log of the back-off weight; 0 when the file gives none
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851F;
    // Score of a word that is not among the unigrams (about ln 1e-10).
    static constexpr float unkLogProb = -23.026F;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    // Reads an ARPA file. Throws ARPAError.cannotOpen when it cannot be opened. Lines whose
    // first field is not a number, and lines that are not valid UTF-8, are skipped with a
    // warning; reading stops at "\end\" or the end of the file.
    static ARPALanguageModel load(const std::filesystem::path& location);

    // The bigram's log-probability when (prev, word) is listed (no back-off added); otherwise
    // the unigram back-off of prev (0 when prev is absent or unknown) plus the unigram
    // log-probability of word (unkLogProb when unknown).
    float score(std::string_view word, std::optional<std::string_view> prev = std::nullopt) const;
};

}  // namespace sonwright
