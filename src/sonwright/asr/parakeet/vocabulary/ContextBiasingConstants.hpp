#pragma once
// The tuning values of custom vocabulary boosting: spotting and rescoring thresholds, the
// defaults of a loaded vocabulary, the size-dependent rescorer settings, and five values that
// the environment may override ("QUIRN_" variables, read through platform::Environment).
//
// Fixed values are compile-time constants. The environment-derived members are read again on
// every call, never cached; an unset or unparsable variable gives the default silently.
// Everything here may be used from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonwright {

struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    static constexpr std::int64_t wildcardTokenId = -1;
    static constexpr std::int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0F;
    static constexpr float defaultMinVocabCtcScore = -12.0F;
    static constexpr float ctcTemperature = 1.0F;
    static constexpr float blankBias = 0.0F;
    static constexpr float minSimilarityFloor = 0.5F;
    static constexpr float defaultMinSimilarity = 0.52F;
    static constexpr float defaultMinCombinedConfidence = 0.54F;
    static constexpr float lengthRatioThreshold = 0.75F;
    static constexpr float shortWordSimilarity = 0.8F;
    static constexpr float stopwordSpanSimilarity = 0.85F;
    // The least similarity a match spanning two or more words must reach, whatever lower
    // minimum its term has.
    static constexpr float multiWordSimilarityFloor = 0.55F;
    static constexpr float defaultCbw = 3.0F;
    static constexpr float defaultAlpha = 0.5F;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr std::int64_t largeVocabThreshold = 10;
    static constexpr std::int64_t extraLargeVocabThreshold = 100;
    static constexpr std::int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0F;
    static constexpr std::int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr std::int64_t shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr std::int64_t bkTreeMaxDistance = 3;

    // "QUIRN_CBW_TAPER_PIVOT", default 1.
    static std::int64_t defaultShortTermCbwTaperPivot();
    // "QUIRN_CBW_TAPER_EXP", default 2.0.
    static float defaultShortTermCbwTaperExponent();
    // "QUIRN_SPOTTER_MIN_SIM", default 0.0.
    static float defaultSpotterRescueMinSimilarity();
    // "QUIRN_SPOTTER_MIN_SIM_MULTI", default 0.0.
    static float defaultSpotterRescueMultiWordMinSimilarity();
    // "QUIRN_SPOTTER_RESCUE", default true.
    static bool defaultSpotterRescueEnabled();

    struct VocabSizeConfig {
        float minSimilarity = 0.0F;
        float cbw = 0.0F;
        bool operator==(const VocabSizeConfig&) const = default;
    };

    // 0.60 above 100 terms, 0.55 from 11 to 100, 0.50 otherwise; the boost weight is 4.5 always.
    static VocabSizeConfig rescorerConfig(std::int64_t vocabSize);

    // The parsers behind the overrides; nullopt when the variable is unset or its value is
    // not of the form each accepts.
    // Optional sign and ASCII digits, fitting 64 bits; nothing else.
    static std::optional<std::int64_t> envInt(std::string_view name);
    // strtof syntax in the "C" locale (hex floats, inf, nan), consumed whole, no leading blank.
    static std::optional<float> envFloat(std::string_view name);
    // Lower-cased: 1/true/yes/on or 0/false/no/off.
    static std::optional<bool> envBool(std::string_view name);
};

using VocabSizeConfig = ContextBiasingConstants::VocabSizeConfig;

}  // namespace sonwright
