#pragma once
// The option classifier's model inputs for one context and its options: every UTF-8 byte b
// becomes b + 1, 0 marks the absence of a byte. Strings are taken exactly as given (no
// trimming, normalisation or case change) and cut on a byte, which may split a character.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct TessaroFormsInput {
    static constexpr std::size_t contextBytes = 224;
    static constexpr std::size_t optionBytes = 96;
    static constexpr std::size_t optionSlots = 32;
    static constexpr std::size_t minimumOptions = 2;

    std::array<std::int32_t, contextBytes> contextIds{};              // "context_ids" [1, 224]
    std::array<std::int32_t, optionSlots * optionBytes> optionIds{};  // "option_ids" [1, 32, 96], row i at i × 96
    std::array<std::int32_t, optionSlots> optionMask{};               // "option_mask" [1, 32]
    bool contextWasTruncated = false;                  // the context has more than 224 bytes
    std::vector<std::int64_t> truncatedOptionIndices;  // ascending: options of more than 96 bytes

    // Encodes `context` and `options`. Throws TessaroFormsError: emptyContext, then
    // invalidOptionCount (fewer than 2 or more than 32), then emptyOption with the index of
    // the first empty option.
    TessaroFormsInput(std::string_view context, std::span<const std::string> options);
};

}  // namespace sonwright
