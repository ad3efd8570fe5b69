#pragma once
// Settings of one batch recogniser (AsrManager).
//
// An immutable value: an engine receives one at creation and keeps it. The constructor keeps
// `parallelChunkConcurrency` at 1 or more and `seamGapRepairMinGapSeconds` at 0.5 or more;
// nothing else is validated. `ASRConfig::defaultConfig()` is built once and safe to read from
// any thread.

#include <cstdint>
#include <optional>

#include "sonwright/asr/parakeet/tdt/decoder/TdtConfig.hpp"
#include "sonwright/shared/ASRConstants.hpp"

namespace sonwright {

class ASRConfig {
public:
    ASRConfig(std::int64_t sampleRate = ASRConstants::sampleRate, TdtConfig tdtConfig = TdtConfig::defaultConfig(),
              std::int64_t encoderHiddenSize = 1024, std::int64_t parallelChunkConcurrency = 4,
              bool streamingEnabled = true, std::int64_t streamingThreshold = 480000,
              std::optional<bool> melChunkContext = std::nullopt, bool dualDecodeArbitration = false,
              bool seamGapRepair = true, double seamGapRepairMinGapSeconds = 1.5);

    static const ASRConfig& defaultConfig();

    // Rate of the samples the engine works on, Hz.
    std::int64_t sampleRate() const { return sampleRate_; }
    const TdtConfig& tdtConfig() const { return tdtConfig_; }
    // Expected width of one encoder output frame.
    std::int64_t encoderHiddenSize() const { return encoderHiddenSize_; }
    // Engine workers that decode chunks of long audio at once; at least 1.
    std::int64_t parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
    // Whether the file entry point may read long files through a disk-backed source.
    bool streamingEnabled() const { return streamingEnabled_; }
    // Estimated sample count above which a file is read disk-backed.
    std::int64_t streamingThreshold() const { return streamingThreshold_; }
    std::optional<bool> melChunkContextOverride() const { return melChunkContextOverride_; }
    bool dualDecodeArbitration() const { return dualDecodeArbitration_; }
    bool seamGapRepair() const { return seamGapRepair_; }
    // Shortest seam gap the repair looks at, seconds; at least 0.5.
    double seamGapRepairMinGapSeconds() const { return seamGapRepairMinGapSeconds_; }

    // The override when present, otherwise true. The engine applies its own fallback by
    // model edition; the long-audio road reads the engine's.
    bool melChunkContext() const { return melChunkContextOverride_.value_or(true); }

    // Copies with one decoder setting replaced (the pipeline adapts the blank id and the
    // encoder width to the loaded model edition).
    ASRConfig withTdtConfig(TdtConfig tdtConfig) const;
    ASRConfig withEncoderHiddenSize(std::int64_t encoderHiddenSize) const;

    bool operator==(const ASRConfig&) const = default;

private:
    std::int64_t sampleRate_;
    TdtConfig tdtConfig_;
    std::int64_t encoderHiddenSize_;
    std::int64_t parallelChunkConcurrency_;
    bool streamingEnabled_;
    std::int64_t streamingThreshold_;
    std::optional<bool> melChunkContextOverride_;
    bool dualDecodeArbitration_;
    bool seamGapRepair_;
    double seamGapRepairMinGapSeconds_;
};

}  // namespace sonwright
