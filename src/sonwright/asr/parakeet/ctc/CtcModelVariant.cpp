/*
 * Maps each variant to its texts and repository; the two-way choices test only for ctc110m, so a
 * further enumerator would get the ctc06b values.
 */
#include "sonwright/asr/parakeet/ctc/CtcModelVariant.hpp"

namespace sonwright {

std::string_view rawValue(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view text) {
    // Comparing against rawValue keeps both directions in step; "CTC110M" matches nothing.
    for (const auto variant : allCtcModelVariants) {
        if (rawValue(variant) == text) return variant;
    }
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

}  // namespace sonwright
