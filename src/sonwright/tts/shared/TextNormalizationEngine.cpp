/*
 * Passes text through a replaceable pair of engine functions, one that produces a C string and one
 * that releases it, and returns the decoded answer.
 */
#include "sonwright/tts/shared/TextNormalizationEngine.hpp"

#include <atomic>
#include <memory>

#include "sonwright/shared/UnicodeText.hpp"
#include "textnorm/nemo.h"

namespace sonwright {

namespace {

std::atomic<TextNormalizationEngine::NormalizeFunction> normalizeWith{nemo_tn_fst};
std::atomic<TextNormalizationEngine::ReleaseFunction> releaseWith{nemo_free_string};

}  // namespace

std::optional<std::string> TextNormalizationEngine::normalize(std::string_view text, std::string_view language) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const NormalizeFunction engineNormalize = normalizeWith.load(std::memory_order_acquire);
    const ReleaseFunction engineRelease = releaseWith.load(std::memory_order_acquire);
    // A string_view need not end in a NUL, so both arguments are copied into strings the engine
    // can read as C strings.
    const std::string input(text);
    const std::string code(language);
    char* answer = engineNormalize(input.c_str(), code.c_str());
    if (answer == nullptr) return std::nullopt;
    // Takes ownership before decoding, so the answer is released even if decoding throws.
    const std::unique_ptr<char, ReleaseFunction> owned(answer, engineRelease);
    return UnicodeText::decodingLossy(answer);
}

void TextNormalizationEngine::setFunctions(NormalizeFunction normalizeFunction, ReleaseFunction releaseFunction) {
    // One null restores both defaults, so a custom function is not paired with a default one.
    const bool defaults = normalizeFunction == nullptr || releaseFunction == nullptr;
    normalizeWith.store(defaults ? nemo_tn_fst : normalizeFunction, std::memory_order_release);
    releaseWith.store(defaults ? nemo_free_string : releaseFunction, std::memory_order_release);
}

}  // namespace sonwright
