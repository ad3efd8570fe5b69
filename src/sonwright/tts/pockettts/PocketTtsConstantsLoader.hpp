#pragma once
// Reads the small assets of a downloaded PocketTTS language pack from its "constants_bin"
// folder: the constants bundle (begin-of-sequence latent, text embedding table, SentencePiece
// tokenizer, optional begin-of-sequence-before-voice vector) and the built-in voices, each a
// key-value cache snapshot in a safetensors file.
//
//     auto bundle = PocketTtsConstantsLoader::load(languageRoot);
//     auto voice = PocketTtsConstantsLoader::loadVoice("alba", languageRoot);
//
// Files are read whole on every call; nothing is cached and nothing is written. Every
// failure is a LoadError, except a read error of the file system, which passes through as
// std::filesystem::filesystem_error. Stateless; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/shared/KindedError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsBundle.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace sonwright {

enum class PocketTtsLoadErrorKind {
    fileNotFound,         // text(): the missing item
    invalidSize,          // text(): what was measured; expected(), actual()
    malformed,            // text(): the message
    tokenizerLoadFailed,  // text(): the tokenizer's error description
};

struct PocketTtsConstantsLoader {
    PocketTtsConstantsLoader() = delete;

    class LoadError : public KindedError<PocketTtsLoadErrorKind> {
    public:
        static LoadError fileNotFound(std::string item, std::filesystem::path location = {});
        static LoadError invalidSize(std::string name, std::int64_t expected, std::int64_t actual,
                                     std::filesystem::path location = {});
        static LoadError malformed(std::string message, std::filesystem::path location = {});
        static LoadError tokenizerLoadFailed(std::string description, std::filesystem::path location = {});

        // The case's text: the missing item, the measured name, the message or the
        // tokenizer's description.
        const std::string& text() const noexcept { return detail(); }
        // The wanted and the found value of invalidSize; 0 for the other cases.
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }
        // The file or folder concerned, where the loader knows it.
        using KindedError::location;

    private:
        LoadError(Kind kind, std::string description, std::string text, std::filesystem::path location,
                  std::int64_t expected = 0, std::int64_t actual = 0)
            : KindedError(kind, std::move(description), std::move(text), std::move(location)),
              expected_(expected),
              actual_(actual) {}

        std::int64_t expected_;
        std::int64_t actual_;
    };

    // The constants bundle of the pack at `languageRoot`. Checks, in order: "bos_emb.bin"
    // (32 floats), "text_embed_table.bin" (a non-zero whole number of 1024-float rows),
    // "tokenizer.model" (a SentencePiece model) and the optional "bos_before_voice.bin"; a
    // float file's trailing bytes short of a whole float are ignored. Missing files are
    // fileNotFound("bos_emb"), ("text_embed_table"), ("tokenizer.model"); wrong sizes
    // invalidSize with the same names; a model the tokenizer refuses tokenizerLoadFailed.
    static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);

    // The built-in voice `voiceName` of the pack at `languageRoot`, in the prepared form. The
    // name keeps only its letters, numbers and underscores (so "../alba" reads "alba"); none
    // left is fileNotFound("invalid voice name: " + voiceName). A missing file is
    // fileNotFound("<cleaned name>.safetensors"); a malformed one fails as
    // PocketTtsSafetensors reports.
    static PocketTtsVoiceData loadVoice(std::string_view voiceName, const std::filesystem::path& languageRoot);

    // The 1024 floats of "bos_before_voice.bin" in `constantsDirectory` (the "constants_bin"
    // folder itself), or nullopt when there is no such file; another size is
    // invalidSize("bos_before_voice", 1024, <count>).
    static std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsDirectory);

    // `voiceName` with every character but letters, numbers and "_" dropped (Unicode sense,
    // whole user-perceived characters).
    static std::string cleanedVoiceName(std::string_view voiceName);
};

}  // namespace sonwright
