#pragma once
// The two auxiliary CTC models that vocabulary boosting can run. Constants; any thread.

#include <array>
#include <optional>
#include <string_view>

#include "sonwright/download/Repo.hpp"

namespace sonwright {

enum class CtcModelVariant { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants = {CtcModelVariant::ctc110m,
                                                                      CtcModelVariant::ctc06b};

// "ctc110m" / "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
// Exact, case-sensitive match of a raw value, else nullopt.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view text);
// "Parakeet CTC 110M (hybrid)" / "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
// The hub repository; its folder name is the variant's cache folder name.
Repo repo(CtcModelVariant variant);

}  // namespace sonwright
