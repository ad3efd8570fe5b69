#pragma once
// The error of the Sortformer diarizers (streaming, models and offline): a kind, the
// message of the cases that carry one, and what() as "<prefix>: <message>".

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class SortformerErrorKind {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
};

class SortformerError : public KindedError<SortformerErrorKind> {
public:
    static SortformerError modelLoadFailed(std::string message) { return {Kind::modelLoadFailed, std::move(message)}; }
    static SortformerError preprocessorFailed(std::string message) {
        return {Kind::preprocessorFailed, std::move(message)};
    }
    static SortformerError inferenceFailed(std::string message) { return {Kind::inferenceFailed, std::move(message)}; }
    static SortformerError invalidState(std::string message) { return {Kind::invalidState, std::move(message)}; }
    static SortformerError configurationError(std::string message) {
        return {Kind::configurationError, std::move(message)};
    }
    static SortformerError insufficientChunkLength(std::string message) {
        return {Kind::insufficientChunkLength, std::move(message)};
    }
    static SortformerError insufficientPredsLength(std::string message) {
        return {Kind::insufficientPredsLength, std::move(message)};
    }
    static SortformerError notInitialized() { return {Kind::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, {}}; }

    // The payload of the cases that carry a message; empty for the others.
    const std::string& message() const noexcept { return detail(); }

private:
    SortformerError(Kind kind, std::string message);
    static std::string describe(Kind kind, const std::string& message);
};

}  // namespace sonwright
