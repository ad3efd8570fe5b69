#pragma once
// The error of the Chatterbox family: its loaders, tokenizers, generation loops and managers
// report their own failures with it. Damaged assets are malformedAsset naming the file or
// tensor; runtime faults are processingFailed with a short lower-case text. Errors of the
// model runtime, the file system, JSON reading and the hub client pass through unwrapped.
// An immutable value; what() gives the user-readable description.

#include <cstdint>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class ChatterboxErrorKind {
    downloadFailed,
    modelNotFound,
    malformedAsset,
    unsupportedLanguage,
    textTooLong,
    generationTooLong,
    processingFailed,
};

class ChatterboxError : public KindedError<ChatterboxErrorKind> {
public:
    // "Chatterbox download failed: " followed by `message`.
    static ChatterboxError downloadFailed(std::string message);
    // "Chatterbox model not found: " followed by `message`.
    static ChatterboxError modelNotFound(std::string message);
    // "Chatterbox asset is malformed: " followed by `message`.
    static ChatterboxError malformedAsset(std::string message);
    // Names `code` and lists the supported codes, sorted.
    static ChatterboxError unsupportedLanguage(std::string code);
    // The text's BPE token count against the prefill budget left after the voice.
    static ChatterboxError textTooLong(std::int64_t tokens, std::int64_t max);
    // The generated speech tokens against the flow budget, with that budget in seconds.
    static ChatterboxError generationTooLong(std::int64_t tokens, std::int64_t max);
    // "Chatterbox synthesis failed: " followed by `message`.
    static ChatterboxError processingFailed(std::string message);

    // The text payload: the message, or the language code of unsupportedLanguage; empty for
    // the two counted cases.
    const std::string& message() const noexcept { return detail(); }
    // The counts of textTooLong and generationTooLong; 0 for the other cases.
    std::int64_t tokens() const noexcept { return tokens_; }
    std::int64_t max() const noexcept { return max_; }
    // The same text as what().
    std::string errorDescription() const { return what(); }

private:
    ChatterboxError(Kind kind, std::string description, std::string message, std::int64_t tokens = 0,
                    std::int64_t max = 0)
        : KindedError(kind, std::move(description), std::move(message)), tokens_(tokens), max_(max) {}

    std::int64_t tokens_;
    std::int64_t max_;
};

}  // namespace sonwright
