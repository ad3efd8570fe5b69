/*
 * Turns a duration class into its frame advance by a bounds-checked table lookup: with bins {0, 1,
 * 2}, class 2 gives 2 and class 3 throws.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtDurationMapping.hpp"

#include <string>

#include "sonwright/asr/shared/ASRError.hpp"

namespace sonwright {

std::int64_t TdtDurationMapping::mapDurationBin(std::int64_t durationClass, std::span<const std::int64_t> durationBins) {
    if (durationClass < 0 || durationClass >= static_cast<std::int64_t>(durationBins.size())) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(durationClass));
    }
    return durationBins[static_cast<std::size_t>(durationClass)];
}

}  // namespace sonwright
