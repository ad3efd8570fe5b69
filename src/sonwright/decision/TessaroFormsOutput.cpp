/*
 * Checks the model's raw outputs and turns them into a choice. The checks run from size to
 * finiteness, range and padding, and the members are filled only after all have passed. The choice
 * rests on a softmax computed here from the logits; the model's own probabilities are checked and
 * passed on but do not affect it.
 */
#include "sonwright/decision/TessaroFormsOutput.hpp"

#include <algorithm>
#include <cmath>

#include "sonwright/decision/TessaroFormsError.hpp"
#include "sonwright/decision/TessaroFormsInput.hpp"

namespace sonwright {

TessaroFormsOutput::TessaroFormsOutput(std::span<const float> allLogits, std::span<const float> allRaw,
                                       std::int64_t optionCount) {
    constexpr auto slots = TessaroFormsInput::optionSlots;
    if (optionCount < static_cast<std::int64_t>(TessaroFormsInput::minimumOptions) ||
        optionCount > static_cast<std::int64_t>(slots) || allLogits.size() != slots || allRaw.size() != slots) {
        throw TessaroFormsError::invalidOutput("Unexpected output size");
    }
    const auto finite = [](float value) { return std::isfinite(value); };
    // This covers padded slots too, so a nonfinite logit in an unused slot rejects the whole
    // output.
    if (!std::all_of(allLogits.begin(), allLogits.end(), finite) || !std::all_of(allRaw.begin(), allRaw.end(), finite)) {
        throw TessaroFormsError::invalidOutput("Model outputs contain a nonfinite value");
    }
    if (!std::all_of(allRaw.begin(), allRaw.end(), [](float value) { return value >= 0.0f && value <= 1.0f; })) {
        throw TessaroFormsError::invalidOutput("Probabilities must be between zero and one");
    }
    const auto n = static_cast<std::size_t>(optionCount);
    // -0.0 == 0.0, so a negative zero counts as no mass.
    if (!std::all_of(allRaw.begin() + static_cast<std::ptrdiff_t>(n), allRaw.end(), [](float value) { return value == 0.0f; })) {
        throw TessaroFormsError::invalidOutput("Padded options received probability mass");
    }

    logits.assign(allLogits.begin(), allLogits.begin() + static_cast<std::ptrdiff_t>(n));
    rawProbabilities.assign(allRaw.begin(), allRaw.begin() + static_cast<std::ptrdiff_t>(n));
    // Subtracting the maximum makes the largest exponential exp(0) = 1, so nothing overflows and
    // the sum is at least 1. Logits 2 and 1 give 1 and 0.368, a sum of 1.368, and probabilities of
    // about 0.731 and 0.269.
    const double maximum = *std::max_element(logits.begin(), logits.end());
    std::vector<double> exponentials(n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        exponentials[i] = std::exp(static_cast<double>(logits[i]) - maximum);
        sum += exponentials[i];
    }
    probabilities.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        probabilities[i] = static_cast<float>(exponentials[i] / sum);
        // The strict comparison keeps the earlier index on a tie. It uses the values already
        // rounded to float, so the choice agrees with the probabilities returned.
        if (probabilities[i] > probabilities[static_cast<std::size_t>(selectedIndex)]) {
            selectedIndex = static_cast<std::int64_t>(i);
        }
    }
}

}  // namespace sonwright
