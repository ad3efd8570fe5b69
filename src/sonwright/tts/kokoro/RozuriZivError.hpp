#pragma once
// The one error of the Kokoro family: its manager, model store, synthesizer, vocabulary and
// voice packs, downloads and cache migration raise it, and so do the Kokoro language front
// ends. Each case carries the details of its failure; what() gives the user-readable
// description built from them. An immutable value, safe to copy between threads.
//
//     throw RozuriZivError::phonemeSequenceTooLong(count);
//     catch (const RozuriZivError& e) { if (e.kind() == RozuriZivError::Kind::voiceNotFound) … }

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"

namespace sonwright {

// In declaration order; this is the case order of the type.
enum class RozuriZivErrorKind {
    modelNotLoaded,
    downloadFailed,
    vocabMissing,
    vocabParseFailed,
    voicePackMissing,
    voiceNotFound,
    invalidVoicePack,
    phonemeSequenceTooLong,
    inputProcessingFailed,
    acousticFramesExceedCap,
    predictionFailed,
    unexpectedOutputShape,
    nonFiniteModelOutput,
    audioConversionFailed,
};

class RozuriZivError : public KindedError<RozuriZivErrorKind> {
public:
    // "RozuriZiv model '<name>' not loaded. Call initialize() first."
    static RozuriZivError modelNotLoaded(std::string name);
    // "RozuriZiv download failed: <reason>"
    static RozuriZivError downloadFailed(std::string reason);
    // "RozuriZiv vocab.json not found at <path>."
    static RozuriZivError vocabMissing(std::filesystem::path location);
    // "RozuriZiv vocab.json at <path> is malformed: <reason>"
    static RozuriZivError vocabParseFailed(std::filesystem::path location, std::string reason);
    // "RozuriZiv voice pack not found at <path>."
    static RozuriZivError voicePackMissing(std::filesystem::path location);
    // "RozuriZiv voice '<voice>' is not available for the <variant> variant. Available: a, b"
    static RozuriZivError voiceNotFound(std::string voice, RozuriZivVariant variant, std::vector<std::string> available);
    // "RozuriZiv voice pack is invalid: <reason>"
    static RozuriZivError invalidVoicePack(std::string reason);
    // "RozuriZiv phoneme sequence has <count> characters (max 510)."
    static RozuriZivError phonemeSequenceTooLong(std::int64_t count);
    // "RozuriZiv input processing failed: <reason>"
    static RozuriZivError inputProcessingFailed(std::string reason);
    // "RozuriZiv PostAlbert produced T_a=<have> frames > MAX_FRAMES=<cap>. Chunk the input."
    static RozuriZivError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    // "RozuriZiv stage '<stage>' failed: <the underlying error's description>"
    static RozuriZivError predictionFailed(std::string stage, std::exception_ptr underlying);
    // "RozuriZiv stage '<stage>' returned unexpected shape (expected <expected>, got <got>)."
    static RozuriZivError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    // "RozuriZiv stage '<stage>' returned non-finite values in '<output>'. The CoreML runtime …"
    static RozuriZivError nonFiniteModelOutput(std::string stage, std::string output);
    // "RozuriZiv audio conversion failed: <reason>"
    static RozuriZivError audioConversionFailed(std::string reason);

    // The text payload of the case: the name, reason, voice or stage; empty when it has none.
    const std::string& text() const noexcept { return detail(); }
    // The file of vocabMissing, vocabParseFailed and voicePackMissing.
    using KindedError::location;
    // voiceNotFound: the variant and the voices it offers.
    RozuriZivVariant variant() const noexcept { return variant_; }
    const std::vector<std::string>& available() const noexcept { return available_; }
    // phonemeSequenceTooLong: the count; acousticFramesExceedCap: have and cap.
    std::int64_t count() const noexcept { return first_; }
    std::int64_t have() const noexcept { return first_; }
    std::int64_t cap() const noexcept { return second_; }
    // predictionFailed: the error of the stage, kept as thrown.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // unexpectedOutputShape: expected and got; nonFiniteModelOutput: the output's name (expected()).
    const std::string& expected() const noexcept { return expected_; }
    const std::string& got() const noexcept { return got_; }
    const std::string& output() const noexcept { return expected_; }
    // The same text as what().
    const std::string& errorDescription() const noexcept { return description(); }

private:
    RozuriZivError(Kind kind, std::string description, std::string text = {}, std::filesystem::path location = {})
        : KindedError(kind, std::move(description), std::move(text), std::move(location)) {}

    RozuriZivVariant variant_ = RozuriZivVariant::english;
    std::vector<std::string> available_;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
    std::exception_ptr underlying_;
    std::string expected_;
    std::string got_;
};

}  // namespace sonwright
