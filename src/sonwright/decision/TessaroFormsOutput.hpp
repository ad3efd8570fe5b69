#pragma once
// The option classifier's two model outputs for n options, checked and decoded: the chosen
// option and the softmax of the first n logits.

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

struct TessaroFormsOutput {
    std::int64_t selectedIndex = 0;       // the lowest index of the greatest probability
    std::vector<float> logits;            // the first n logits
    std::vector<float> probabilities;     // softmax of those, in double precision
    std::vector<float> rawProbabilities;  // the first n of the model's probabilities

    // `logits` and `rawProbabilities` are the 32 values of the model's outputs. Throws
    // TessaroFormsError invalidOutput, checking in this order: "Unexpected output size" (n
    // outside 2 to 32 or not 32 values each), "Model outputs contain a nonfinite value",
    // "Probabilities must be between zero and one", "Padded options received probability
    // mass" (a slot from n on with a raw probability other than zero).
    TessaroFormsOutput(std::span<const float> logits, std::span<const float> rawProbabilities,
                       std::int64_t optionCount);
};

}  // namespace sonwright
