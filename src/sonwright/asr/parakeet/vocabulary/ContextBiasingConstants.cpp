/*
 * Reads tuning overrides from the environment and picks rescorer settings by vocabulary size. Each
 * default getter passes its variable through the parser for its type and falls back to a built-in
 * value when that yields nullopt, so a mistyped override acts like an unset one. No state is kept
 * between calls.
 */
#include "sonwright/asr/parakeet/vocabulary/ContextBiasingConstants.hpp"

#include <charconv>
#include <string>

#include "platform/Environment.hpp"
#include "sonwright/shared/CLocaleFloat.hpp"

namespace sonwright {

std::optional<std::int64_t> ContextBiasingConstants::envInt(std::string_view name) {
    const auto value = platform::Environment::get(name);
    if (!value || value->empty()) return std::nullopt;
    std::string_view digits = *value;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus. "+7"
    // gives 7, while "-" and "--5" give nullopt.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value fits.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t result = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), result);
    // The digits are already checked, so what can still fail here is the range:
    // 9223372036854775808 is one too large and gives nullopt.
    if (error != std::errc{} || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return result;
}

std::optional<float> ContextBiasingConstants::envFloat(std::string_view name) {
    const auto value = platform::Environment::get(name);
    if (!value || value->empty()) return std::nullopt;
    return CLocaleFloat::parse(*value);
}

std::optional<bool> ContextBiasingConstants::envBool(std::string_view name) {
    const auto value = platform::Environment::get(name);
    // An empty value needs no test of its own, since it matches none of the words below and ends
    // as nullopt.
    if (!value) return std::nullopt;
    std::string lowered = *value;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
    if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
    return std::nullopt;
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    // The fallback applies only to nullopt, so an explicit 0 is kept and does not turn into 1.
    return envInt("QUIRN_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("QUIRN_CBW_TAPER_EXP").value_or(2.0F);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("QUIRN_SPOTTER_MIN_SIM").value_or(0.0F);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("QUIRN_SPOTTER_MIN_SIM_MULTI").value_or(0.0F);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("QUIRN_SPOTTER_RESCUE").value_or(true);
}

VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t vocabSize) {
    // The larger threshold must be tested first, because a size of 150 exceeds both. The
    // comparisons are strict: 100 still gets 0.55 and 10 still gets 0.50.
    if (vocabSize > extraLargeVocabThreshold) return {0.60F, 4.5F};
    if (vocabSize > largeVocabThreshold) return {0.55F, 4.5F};
    return {0.50F, 4.5F};
}

}  // namespace sonwright
