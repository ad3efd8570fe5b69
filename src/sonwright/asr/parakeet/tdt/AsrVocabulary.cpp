/*
 * Reads a model's token vocabulary from a JSON file and looks pieces up by token id. parse() reads
 * and parses the whole file, then hands the document to fromDocument(), which fills the map from
 * an array or an object. Each failure throws, so a caller never gets a partly filled map.
 * findPiece() is the range-checked lookup on which coversEveryTokenBelow() rests.
 */
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"

#include "platform/JsonInput.hpp"
#include "sonwright/asr/shared/FamilyVocabulary.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

namespace {

AsrVocabulary fromDocument(const nlohmann::json& document) {
    AsrVocabulary vocabulary;
    if (document.is_array()) {
        for (std::size_t i = 0; i < document.size(); ++i) {
            if (!document[i].is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
            vocabulary[static_cast<int>(i)] = document[i].get<std::string>();
        }
        return vocabulary;
    }
    if (document.is_object()) {
        // Checks every value before storing one, so a non-string value fails the load even under a
        // name that would be dropped.
        for (const auto& [name, value] : document.items()) {
            if (!value.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        }
        for (const auto& [name, value] : document.items()) {
            const auto id = AsrVocabularyFile::tokenId(name);
            // The range check must precede the cast: 4294967303 narrowed to 32 bits would land on
            // id 7 and overwrite its piece.
            if (id && *id >= std::numeric_limits<int>::min() && *id <= std::numeric_limits<int>::max())
                vocabulary[static_cast<int>(*id)] = value.get<std::string>();
        }
        return vocabulary;
    }
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

}  // namespace

AsrVocabulary AsrVocabularyFile::parse(const std::filesystem::path& path, const AppLogger& logger) {
    // With the error code overload a failed check does not throw; it reads as a missing file.
    std::error_code existsError;
    if (!std::filesystem::exists(path, existsError)) {
        logger.warning("Vocabulary file not found at " + path.string() +
                       ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(path.filename().string(), path);
    }
    nlohmann::json document;
    try {
        std::ifstream stream(path, std::ios::binary);
        if (!stream) throw std::runtime_error("The file could not be opened.");
        std::ostringstream contents;
        contents << stream.rdbuf();
        if (stream.bad()) throw std::runtime_error("The file could not be read.");
        document = platform::JsonInput::parse(contents.str());
    } catch (const std::exception& error) {
        logger.error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // Stays outside the try block so that the "unexpected format" message is not replaced by
    // "Vocabulary parsing failed".
    AsrVocabulary vocabulary = fromDocument(document);
    logger.info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

std::optional<std::int64_t> AsrVocabularyFile::tokenId(const std::string& name) {
    return FamilyVocabulary::tokenId(name);
}

// The pointer refers into the map and dies with its entry; an empty piece still gives a non-null
// pointer.
const std::string* findPiece(const AsrVocabulary& vocabulary, std::int64_t id) {
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
    const auto found = vocabulary.find(static_cast<int>(id));
    return found == vocabulary.end() ? nullptr : &found->second;
}

// An empty vocabulary fails even for blankId 0, where the loop has nothing to check.
bool AsrVocabularyFile::coversEveryTokenBelow(const AsrVocabulary& vocabulary, std::int64_t blankId) {
    if (vocabulary.empty()) return false;
    for (std::int64_t id = 0; id < blankId; ++id) {
        if (findPiece(vocabulary, id) == nullptr) return false;
    }
    return true;
}

}  // namespace sonwright
