/*
 * Turns each kind of Chatterbox failure into a readable sentence plus the raw data behind it. The
 * text cases keep the caller's message or language code as payload beside the composed
 * description. The two counted cases leave that payload empty and carry the token numbers instead,
 * so a caller can read either without parsing the sentence.
 */
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"

#include <array>
#include <charconv>

#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"

namespace sonwright {

namespace {

// Speech tokens per second of audio: one token is two mel frames of 480 samples at 24 kHz.
constexpr double speechTokensPerSecond = 25.0;

// `value` with exactly one decimal, whatever the process locale.
std::string oneDecimal(double value) {
    // 64 characters suffice here: even the largest 64-bit budget divided by 25 has 18 digits
    // before the point.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
    // to_chars writes no terminating zero, so the string's end comes from result.ptr.
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

// `message` is copied into both arguments; moving it into one could empty it before the other is
// built, since argument evaluation order is unspecified.
ChatterboxError ChatterboxError::downloadFailed(std::string message) {
    return ChatterboxError(Kind::downloadFailed, "Chatterbox download failed: " + message, message);
}

ChatterboxError ChatterboxError::modelNotFound(std::string message) {
    return ChatterboxError(Kind::modelNotFound, "Chatterbox model not found: " + message, message);
}

ChatterboxError ChatterboxError::malformedAsset(std::string message) {
    return ChatterboxError(Kind::malformedAsset, "Chatterbox asset is malformed: " + message, message);
}

ChatterboxError ChatterboxError::unsupportedLanguage(std::string code) {
    std::string supported;
    for (const auto& language : ChatterboxConstants::supportedLanguages()) {  // a sorted set
        // The separator goes before every code but the first, giving "ar, da, de".
        if (!supported.empty()) supported += ", ";
        supported += language;
    }
    return ChatterboxError(Kind::unsupportedLanguage,
                           "Chatterbox language '" + code +
                               "' is not supported by the Sonwright frontend yet (needs language-specific text "
                               "preprocessing). Supported: " +
                               supported,
                           code);
}

ChatterboxError ChatterboxError::textTooLong(std::int64_t tokens, std::int64_t max) {
    return ChatterboxError(Kind::textTooLong,
                           "Text tokenizes to " + std::to_string(tokens) + " BPE tokens but the usable budget is " +
                               std::to_string(max) +
                               " (the prefill window minus the voice's conditioning); split the text",
                           {}, tokens, max);
}

ChatterboxError ChatterboxError::generationTooLong(std::int64_t tokens, std::int64_t max) {
    return ChatterboxError(Kind::generationTooLong,
                           "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
                               std::to_string(max) + " ≈ " +
                               oneDecimal(static_cast<double>(max) / speechTokensPerSecond) +
                               " s of audio (the flow bucket minus the voice's prompt tokens); split the text or load "
                               "ChatterboxNanoOutputCapacity.extended (Nano only)",
                           {}, tokens, max);
}

ChatterboxError ChatterboxError::processingFailed(std::string message) {
    return ChatterboxError(Kind::processingFailed, "Chatterbox synthesis failed: " + message, message);
}

}  // namespace sonwright
