#pragma once
// The streaming diarizer's checks of its audio and of speaker embeddings. They never fail:
// problems are reported in the result. Stateless; any thread.

#include <span>
#include <string>
#include <vector>

namespace sonwright {

struct AudioValidationResult {
    bool isValid = false;
    // Sample count / 16,000.
    float durationSeconds = 0.0f;
    // Human-readable problems, in the order found.
    std::vector<std::string> issues;

    bool operator==(const AudioValidationResult&) const = default;
};

struct AudioValidation {
    // `samples` are taken as 16 kHz mono, whatever their real rate. Issues, in this order:
    // "Audio too short (minimum 1 second)" below one second, "No audio data" when empty,
    // "Audio too quiet or silent" when the root-mean-square level is below 0.01.
    AudioValidationResult validateAudio(std::span<const float> samples) const;

    // True when `embedding` is not empty, holds only finite values and its Euclidean norm is
    // greater than 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;
};

}  // namespace sonwright
