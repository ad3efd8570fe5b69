#pragma once
// What the option classifier returns for one context and its options.

#include <cstdint>
#include <string>
#include <vector>

namespace sonwright {

struct TessaroFormsResult {
    std::int64_t selectedIndex = 0;       // index of the chosen option in the caller's list
    std::string selectedOption;           // that option, whole (never the cut form)
    std::vector<float> probabilities;     // one per option: softmax of the logits, summing to 1
    std::vector<float> rawProbabilities;  // one per option: the model's own probabilities
    std::vector<float> logits;            // one per option: the model's logits
    bool contextWasTruncated = false;     // the context had more than 224 UTF-8 bytes
    std::vector<std::int64_t> truncatedOptionIndices;  // ascending: options of more than 96 bytes

    bool operator==(const TessaroFormsResult&) const = default;
};

}  // namespace sonwright
