/*
 * Checks speech segmentation settings and derives the values detection works with. The checked
 * function returns the settings unchanged, or stops the process at the first field that fails. The
 * threshold methods are used in order: the result of speechThreshold is the base for
 * effectiveNegativeThreshold. Durations become sample counts through the saturating helpers, so
 * extreme settings cannot overflow.
 */
#include "sonwright/vad/VadSegmentationConfig.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "sonwright/shared/Error.hpp"
#include "sonwright/vad/VadUnits.hpp"

namespace sonwright {

namespace {

std::string formatted(double value) {
    char text[32];
    // The shortest form of a double takes at most 24 characters, so 32 suffice. No terminator is
    // written, hence the end pointer.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Stops the process naming the field when `holds` is false (a NaN value fails every test).
void require(bool holds, const char* field, double value, const char* allowed) {
    if (holds) return;
    fatalError(std::string("VadSegmentationConfig: ") + field + " is " + formatted(value) + "; it must be " + allowed,
               "VadManager");
}

}  // namespace

VadSegmentationConfig VadSegmentationConfig::checked(VadSegmentationConfig values) {
    const auto& v = values;
    require(v.minSpeechDuration >= 0, "minSpeechDuration", v.minSpeechDuration, "at least 0");
    require(v.minSilenceDuration >= 0, "minSilenceDuration", v.minSilenceDuration, "at least 0");
    require(v.maxSpeechDuration > 0, "maxSpeechDuration", v.maxSpeechDuration, "greater than 0");
    require(v.speechPadding >= 0, "speechPadding", v.speechPadding, "at least 0");
    require(v.silenceThresholdForSplit >= 0 && v.silenceThresholdForSplit <= 1, "silenceThresholdForSplit",
            v.silenceThresholdForSplit, "from 0 to 1");
    if (v.negativeThreshold) {
        require(*v.negativeThreshold >= 0 && *v.negativeThreshold <= 1, "negativeThreshold", *v.negativeThreshold,
                "absent or from 0 to 1");
    }
    require(v.negativeThresholdOffset >= 0, "negativeThresholdOffset", v.negativeThresholdOffset, "at least 0");
    require(v.minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech", v.minSilenceAtMaxSpeech, "at least 0");
    return values;
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    // A base of 0.85 with an offset of 0.15 gives about 0.7; a base of 0.1 would give -0.05 and is
    // raised to 0.01.
    const float derived = baseThreshold - negativeThresholdOffset;
    return derived <= 0.01f ? 0.01f : derived;
}

float VadSegmentationConfig::speechThreshold(float defaultThreshold) const {
    if (!negativeThreshold) return defaultThreshold;
    // A negative threshold of 0.4 with an offset of 0.15 gives about 0.55; 0.9 with the same
    // offset is capped at 1.
    const float raised = *negativeThreshold + negativeThresholdOffset;
    return raised > 1.0f ? 1.0f : raised;
}

VadSegmentationConfig::SampleCounts VadSegmentationConfig::sampleCounts() const {
    SampleCounts counts;
    counts.minSpeech = VadUnits::samplesFromSeconds(minSpeechDuration);
    counts.minSilence = VadUnits::samplesFromSeconds(minSilenceDuration);
    counts.padding = VadUnits::samplesFromSeconds(speechPadding);
    counts.minSplitSilence = VadUnits::samplesFromSeconds(minSilenceAtMaxSpeech);
    // Only +infinity means no limit. NaN enters this branch, counts as 0 samples and ends as a
    // limit of 0.
    if (!(std::isinf(maxSpeechDuration) && maxSpeechDuration > 0)) {
        // Room for one chunk and the padding on both sides is taken off the limit. For 14 s and
        // 0.1 s of padding: 224,000 - (4,096 + 3,200) = 216,704.
        const std::int64_t reserved =
            VadUnits::saturatingAdd(VadUnits::chunkSize, VadUnits::saturatingMultiply(2, counts.padding));
        const std::int64_t maximum =
            VadUnits::saturatingSubtract(VadUnits::samplesFromSeconds(maxSpeechDuration), reserved);
        counts.maxSpeech = maximum < 0 ? 0 : maximum;
    }
    return counts;
}

}  // namespace sonwright
