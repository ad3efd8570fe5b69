/*
 * Turns a context and its options into fixed-size integer arrays for the model. One helper encodes
 * each string up to its limit and reports a cut. The checks come before the writes they protect,
 * and unused positions keep the zeros the members start with.
 */
#include "sonwright/decision/TessaroFormsInput.hpp"

#include <algorithm>

#include "sonwright/decision/TessaroFormsError.hpp"

namespace sonwright {

namespace {

// Writes the first `limit` bytes of `text`, each plus 1, from `destination` on; returns
// whether the text was longer than that.
bool encode(std::string_view text, std::int32_t* destination, std::size_t limit) {
    const auto kept = std::min(text.size(), limit);
    // The unsigned step keeps bytes above 127 positive where char is signed: 0xC3 gives 195 + 1 =
    // 196, so results span 1 to 256.
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept), destination,
                   [](char byte) { return static_cast<std::int32_t>(static_cast<unsigned char>(byte)) + 1; });
    return text.size() > limit;
}

}  // namespace

TessaroFormsInput::TessaroFormsInput(std::string_view context, std::span<const std::string> options) {
    if (context.empty()) throw TessaroFormsError::emptyContext();
    if (options.size() < minimumOptions || options.size() > optionSlots) {
        throw TessaroFormsError::invalidOptionCount(static_cast<std::int64_t>(options.size()));
    }
    contextWasTruncated = encode(context, contextIds.data(), contextBytes);
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].empty()) throw TessaroFormsError::emptyOption(static_cast<std::int64_t>(i));
        // Option 2 starts at 2 × 96 = 192; the count check above keeps the last row inside the
        // array.
        if (encode(options[i], optionIds.data() + i * optionBytes, optionBytes)) {
            truncatedOptionIndices.push_back(static_cast<std::int64_t>(i));
        }
        optionMask[i] = 1;
    }
}

}  // namespace sonwright
