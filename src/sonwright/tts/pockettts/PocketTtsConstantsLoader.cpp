/*
 * Turns the files of a language pack's constants_bin folder into checked in-memory values. load()
 * goes file by file: see that it exists, read it whole, check its size or parse it; the bundle is
 * put together last, so the first bad file ends the call with nothing returned. The float files
 * share two helpers, one counting whole floats for the size checks and one copying them out.
 * loadVoice() cleans the requested name before it builds a path, then hands the bytes to the
 * safetensors reader.
 */
#include "sonwright/tts/pockettts/PocketTtsConstantsLoader.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsSafetensors.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"

namespace sonwright {

// Float files are little-endian and copied as they lie.
static_assert(std::endian::native == std::endian::little);

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;

namespace {

// Built on first use, which C++ makes thread-safe for a local static, so concurrent loads share
// one logger.
const AppLogger& pocketTtsConstantsLoaderLogger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// The little-endian floats of a headerless float file; trailing bytes short of a float are
// ignored.
std::vector<float> floatValues(const FileBytes& file) {
    // Integer division drops the remainder: 130 bytes give 32 floats and the last 2 bytes are not
    // read.
    std::vector<float> values(file.size / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), file.data.get(), values.size() * sizeof(float));
    return values;
}

// Signed, to match the expected and actual fields of LoadError, and rounded down just as
// floatValues() does, so a checked count is the count later copied.
std::int64_t floatCount(const FileBytes& file) { return static_cast<std::int64_t>(file.size / sizeof(float)); }

// Wider than ASCII: the numeric type also takes in characters such as "½", and the alphabetic
// property covers letters of every script.
bool isLetterOrNumber(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

LoadError LoadError::fileNotFound(std::string item, fs::path location) {
    return LoadError(Kind::fileNotFound, "PocketTTS file not found: " + item, item, std::move(location));
}

LoadError LoadError::invalidSize(std::string name, std::int64_t expected, std::int64_t actual, fs::path location) {
    // Built before the return because `name` is moved away there; reading it afterwards would give
    // an unspecified string.
    std::string description =
        name + ": invalid size (expected " + std::to_string(expected) + ", got " + std::to_string(actual) + ")";
    return LoadError(Kind::invalidSize, std::move(description), std::move(name), std::move(location), expected, actual);
}

LoadError LoadError::malformed(std::string message, fs::path location) {
    return LoadError(Kind::malformed, message, message, std::move(location));
}

LoadError LoadError::tokenizerLoadFailed(std::string description, fs::path location) {
    return LoadError(Kind::tokenizerLoadFailed, "PocketTTS tokenizer failed to load: " + description, description,
                     std::move(location));
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageRoot) {
    const fs::path constants = languageRoot / "constants_bin";

    const fs::path bosPath = constants / "bos_emb.bin";
    if (!fs::exists(bosPath)) throw LoadError::fileNotFound("bos_emb", bosPath);
    const FileBytes bos = readWholeFile(bosPath);
    // 32 floats are 128 bytes; a file of 131 bytes passes too, since the count is rounded down.
    if (floatCount(bos) != PocketTtsConstants::latentDim) {
        throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, floatCount(bos), bosPath);
    }

    const fs::path tablePath = constants / "text_embed_table.bin";
    if (!fs::exists(tablePath)) throw LoadError::fileNotFound("text_embed_table", tablePath);
    const FileBytes table = readWholeFile(tablePath);
    // Zero needs its own test because 0 % 1024 is 0. A table for 4001 tokens holds 4001 * 1024 =
    // 4,097,024 floats; the error reports the row width 1024 as expected, not a total.
    if (floatCount(table) == 0 || floatCount(table) % PocketTtsConstants::embeddingDim != 0) {
        throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim, floatCount(table),
                                     tablePath);
    }

    const fs::path tokenizerPath = constants / "tokenizer.model";
    if (!fs::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model", tokenizerPath);
    const FileBytes model = readWholeFile(tokenizerPath);
    // Optional so that the tokenizer can be constructed inside the try block and still outlive it.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(model.bytes());
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what(), tokenizerPath);
    } catch (const std::bad_alloc&) {
        // A model too large to index is as unusable as a broken one.
        throw LoadError::tokenizerLoadFailed("not enough memory to index " + tokenizerPath.string(), tokenizerPath);
    } catch (const std::length_error&) {
        throw LoadError::tokenizerLoadFailed("not enough memory to index " + tokenizerPath.string(), tokenizerPath);
    }

    // An absent file is accepted here, but one of the wrong size throws and fails the whole load.
    auto bosBeforeVoice = loadBosBeforeVoiceIfPresent(constants);
    pocketTtsConstantsLoaderLogger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return {floatValues(bos), floatValues(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

std::optional<std::vector<float>> PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(
    const fs::path& constantsDirectory) {
    const fs::path path = constantsDirectory / "bos_before_voice.bin";
    if (!fs::exists(path)) {
        pocketTtsConstantsLoaderLogger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
            "language pack is updated");
        return std::nullopt;
    }
    FileBytes file;
    try {
        file = readWholeFile(path);
    } catch (const fs::filesystem_error& error) {
        // Gone since it was seen.
        if (error.code() == std::errc::no_such_file_or_directory) throw LoadError::fileNotFound("bos_before_voice", path);
        throw;
    }
    if (floatCount(file) != PocketTtsConstants::embeddingDim) {
        throw LoadError::invalidSize("bos_before_voice", PocketTtsConstants::embeddingDim, floatCount(file), path);
    }
    return floatValues(file);
}

// Works on user-perceived characters, not bytes or code points, so a base letter and its combining
// accent are kept or dropped together. "my voice-2" gives "myvoice2"; an empty or fully dropped
// name gives an empty string, which loadVoice() refuses.
std::string PocketTtsConstantsLoader::cleanedVoiceName(std::string_view voiceName) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(voiceName);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) fatalError("ICU character break iterator unavailable", "PocketTtsConstantsLoader");
    characters->setText(text);
    std::string cleaned;
    // `start` and `end` bracket one character at a time; for empty text next() is DONE at once and
    // the loop does not run.
    for (std::int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = characters->next()) {
        // Refers to the buffer of `text` without copying it, so `text` must stay alive and
        // unchanged during the loop.
        const icu::UnicodeString character = text.tempSubStringBetween(start, end);
        // A character is a letter or a number by its first scalar, as accents ride on the base.
        if (character == icu::UnicodeString(u"_") || isLetterOrNumber(character.char32At(0))) {
            character.toUTF8String(cleaned);
        }
    }
    return cleaned;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(std::string_view voiceName, const fs::path& languageRoot) {
    const std::string name = cleanedVoiceName(voiceName);
    // Without this test an empty name would go on to look for a file called ".safetensors". The
    // error quotes the name as the caller gave it.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
    const fs::path path = languageRoot / "constants_bin" / (name + ".safetensors");
    if (!fs::exists(path)) throw LoadError::fileNotFound(name + ".safetensors", path);
    const FileBytes file = readWholeFile(path);
    PocketTtsVoiceCacheSnapshot snapshot = PocketTtsSafetensors::voiceSnapshot(file.bytes(), name);
    pocketTtsConstantsLoaderLogger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" +
                                          std::to_string(snapshot.layers.size()) +
                                          " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // A built-in voice has no audio prompt, so the prompt is empty and its length 0;
    // prefillVoice() in the synthesizer starts from the snapshot instead.
    return {{}, 0, std::move(snapshot)};
}

}  // namespace sonwright
