#pragma once
// One word with its time span, and the grouping of token timings into words.
//
// Plain value and a pure function; any thread may use them.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sonwright/asr/parakeet/TokenTiming.hpp"

namespace sonwright {

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;
};

// Groups tokens into words: a token starting with "▁" or a space begins a new word (that one
// character dropped), other tokens continue the current word; empty, "<blank>" and "<pad>"
// tokens are skipped. Words are trimmed of spaces and tabs; words that trim to nothing are
// left out.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

// JSON object with the keys "word", "startTime", "endTime", all required on decode.
void to_json(nlohmann::ordered_json& json, const WordTiming& timing);
void from_json(const nlohmann::ordered_json& json, WordTiming& timing);

}  // namespace sonwright
