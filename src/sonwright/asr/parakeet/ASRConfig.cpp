/*
 * Builds the batch recogniser's settings and derives altered copies of them. Out-of-range values
 * are corrected once, in the constructor; the with- methods copy an already corrected object and
 * replace one field, so they need no checks of their own.
 */
#include "sonwright/asr/parakeet/ASRConfig.hpp"

#include <cmath>

namespace sonwright {

// A concurrency of 0 or -3 becomes 1, and 4 stays 4. A minimum gap of 0.2 or NaN becomes 0.5, and
// 1.5 stays as given.
ASRConfig::ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                     std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
                     std::optional<bool> melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
                     double seamGapRepairMinGapSeconds)
    : sampleRate_(sampleRate),
      tdtConfig_(std::move(tdtConfig)),
      encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(parallelChunkConcurrency < 2 ? 1 : parallelChunkConcurrency),
      streamingEnabled_(streamingEnabled),
      streamingThreshold_(streamingThreshold),
      melChunkContextOverride_(melChunkContext),
      dualDecodeArbitration_(dualDecodeArbitration),
      seamGapRepair_(seamGapRepair),
      seamGapRepairMinGapSeconds_(std::isnan(seamGapRepairMinGapSeconds) ? 0.5
                                                                          : std::fmax(seamGapRepairMinGapSeconds, 0.5)) {}

// The empty braces take the constructor's default arguments, such as 4 workers and a gap of 1.5 s.
const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig value{};
    return value;
}

ASRConfig ASRConfig::withTdtConfig(TdtConfig tdtConfig) const {
    ASRConfig copy = *this;
    copy.tdtConfig_ = std::move(tdtConfig);
    return copy;
}

ASRConfig ASRConfig::withEncoderHiddenSize(std::int64_t encoderHiddenSize) const {
    ASRConfig copy = *this;
    copy.encoderHiddenSize_ = encoderHiddenSize;
    return copy;
}

}  // namespace sonwright
