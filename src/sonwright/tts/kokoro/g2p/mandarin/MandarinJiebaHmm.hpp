#pragma once
// Cuts a run of Chinese characters that no dictionary phrase covered into words with a
// four-state hidden Markov model: each character begins, continues or ends a word of two or
// more characters, or is a word alone; the Viterbi algorithm finds the likeliest sequence.
//
//     MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(assetDirectory));
//     hmm.segment("今天天气");   // for example {"今天", "天气"}
//
// Characters are user-perceived characters (grapheme clusters) looked up by canonical
// equivalence; one the emission table lacks scores unknownCharLogProb in every state. An
// immutable value; segment() keeps its lattice local, so several threads may segment at once.

#include <string>
#include <string_view>
#include <vector>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmmTables.hpp"

namespace sonwright {

class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    // The words of `text`, in order; joined they give `text` back byte for byte. No words for
    // the empty text; one character is one word. Never fails. Time and memory grow linearly
    // with the length of the text.
    std::vector<std::string> segment(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace sonwright
