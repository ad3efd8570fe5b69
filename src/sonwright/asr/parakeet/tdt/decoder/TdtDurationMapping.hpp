#pragma once
// Maps the joint network's duration class to a frame advance.

#include <cstdint>
#include <span>

namespace sonwright {

struct TdtDurationMapping {
    // The bin at `durationClass`; throws ASRError.processingFailed "Duration bin index out of
    // range: <class>" when the class is negative or past the last bin.
    static std::int64_t mapDurationBin(std::int64_t durationClass, std::span<const std::int64_t> durationBins);
};

}  // namespace sonwright
