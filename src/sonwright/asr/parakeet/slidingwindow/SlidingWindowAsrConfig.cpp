/*
 * Supplies the ready-made window settings, turns their seconds into sample counts and refuses
 * settings the recogniser cannot run. The factories and the applying methods return copies and
 * check nothing, so a bad time goes unnoticed until a count is asked for or validate() runs. Each
 * count passes through samplesOf(), which checks its own field; windowSamples() adds the three
 * counts, and validate() holds the sum against maxWindowSamples.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrConfig.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowAsrError.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Kept as a double so that the product with seconds can be range-checked before it becomes an
// integer.
constexpr double sampleRate = ASRConstants::sampleRate;

void requireSeconds(const char* field, double seconds) {
    // Both tests are needed: NaN < 0 is false, and positive infinity is not negative.
    if (!std::isfinite(seconds) || seconds < 0)
        throw SlidingWindowAsrError::invalidConfiguration(std::string(field) + " = " + NumberText::shortest(seconds) +
                                                          ": it must be a finite number of seconds, 0 or more");
}

// Int(seconds × 16000), for a time that can be counted in samples.
std::int64_t samplesOf(const char* field, double seconds) {
    requireSeconds(field, seconds);
    const double product = seconds * sampleRate;
    // Converting a double of 2^63 or more to int64_t is undefined, so the test comes before the
    // cast. It also catches a finite time whose product overflowed to infinity.
    if (product >= 9223372036854775808.0)  // 2^63
        throw SlidingWindowAsrError::invalidConfiguration(std::string(field) + " = " + NumberText::shortest(seconds) +
                                                          "s is too long to count in samples at 16 kHz");
    // The fraction is dropped: 0.00005 s gives 0.8 and so 0 samples, while 11.0 s gives 176000.
    return static_cast<std::int64_t>(product);
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    SlidingWindowAsrConfig config;
    config.hypothesisChunkSeconds = 1.0;
    config.confirmationThreshold = 0.80;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    const double half = chunkDuration * 0.5;
    SlidingWindowAsrConfig config;
    config.chunkSeconds = chunkDuration;
    // std::min(NaN, 1.0) would return the NaN, hence the separate test. A 4 s chunk gives min(2,
    // 1) = 1, a 1.5 s chunk 0.75.
    config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    config.confirmationThreshold = confirmationThreshold;
    return config;
}

std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesOf("leftContextSeconds", leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesOf("chunkSeconds", chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const {
    return samplesOf("rightContextSeconds", rightContextSeconds);
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    std::int64_t total = 0;
    // Three counts that each fit can still overflow when added, and signed overflow is undefined,
    // so the builtin reports it instead. The defaults add up as 32000 + 176000 = 208000, then +
    // 32000 = 240000.
    if (__builtin_add_overflow(leftContextSamples(), chunkSamples(), &total) ||
        __builtin_add_overflow(total, rightContextSamples(), &total)) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
            NumberText::shortest(leftContextSeconds + chunkSeconds + rightContextSeconds) +
            "s is too long to count in samples at 16 kHz");
    }
    return total;
}

void SlidingWindowAsrConfig::validate() const {
    // This time is no part of the window, so the sample counts below would not check it.
    requireSeconds("minContextForConfirmation", minContextForConfirmation);
    const std::int64_t window = windowSamples();
    if (chunkSamples() == 0)
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + NumberText::shortest(chunkSeconds) +
                                                          " holds no whole sample at 16 kHz; a chunk needs at least one");
    // Compares samples, and exactly 240000 passes. custom(11.5, 0.8) gives 32000 + 184000 + 32000
    // = 248000 and is refused.
    if (window > maxWindowSamples) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
            NumberText::shortest(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" +
            std::to_string(window) + " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    // The default decoding settings are filled in only here; the config itself keeps the optional
    // empty, so equality and JSON can tell unset from set.
    return ASRConfig(ASRConstants::sampleRate, tdtConfig.value_or(TdtConfig::defaultConfig()), 1024, 4, true, 480000,
                     std::nullopt, false, true, 1.5);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applyingTdtConfig(TdtConfig config) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(config);
    return copy;
}

// An empty hint clears an earlier language, whereas applyingTdtConfig() can only set its field.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applyingLanguage(std::optional<Language> hint) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = hint;
    return copy;
}

void to_json(nlohmann::ordered_json& json, const SlidingWindowAsrConfig& config) {
    // Both optionals go in as null first to fix their place: ordered_json keeps insertion order,
    // and a later assignment to an existing key replaces the value where it stands.
    json = nlohmann::ordered_json{{"chunkSeconds", config.chunkSeconds},
                                  {"hypothesisChunkSeconds", config.hypothesisChunkSeconds},
                                  {"leftContextSeconds", config.leftContextSeconds},
                                  {"rightContextSeconds", config.rightContextSeconds},
                                  {"minContextForConfirmation", config.minContextForConfirmation},
                                  {"confirmationThreshold", config.confirmationThreshold},
                                  {"tdtConfig", nullptr},
                                  {"language", nullptr}};
    if (config.tdtConfig) json["tdtConfig"] = *config.tdtConfig;
    if (config.language) json["language"] = std::string(rawValue(*config.language));
}

}  // namespace sonwright
