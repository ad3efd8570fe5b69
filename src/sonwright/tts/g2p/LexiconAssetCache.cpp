/*
 * Loads two word-to-phoneme maps from a JSON file, keeps only allowed tokens and hands the maps
 * out as a pair. ensureLoaded calls readLexiconFile, which parses the file and runs filteredMap
 * once for each map; only a complete result replaces the cached one. The maps and the loaded flag
 * are guarded by one mutex. A map, entry or token of the wrong type fails the whole load, and the
 * reason ends up in the TTSError that ensureLoaded throws.
 */
#include "sonwright/tts/g2p/LexiconAssetCache.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <string_view>

#include "platform/JsonInput.hpp"
#include "platform/MappedFile.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/shared/TTSError.hpp"

namespace sonwright {

namespace {

constexpr std::string_view lexiconFileName = "us_lexicon_cache.json";

const AppLogger& lexiconAssetCacheLogger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// A failure to read or decode the file, with a description that names what is wrong.
class LexiconFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keys come from the file: cut long ones short.
std::string inQuotes(std::string_view text) { return platform::JsonInput::quote(text); }

// One required map of the file, filtered to `allowedTokens`.
LexiconAssetCache::Lexicon filteredMap(const nlohmann::json& file, std::string_view key,
                                       const std::unordered_set<std::string>& allowedTokens) {
    const auto found = file.find(key);
    if (found == file.end()) throw LexiconFileError(std::string(lexiconFileName) + " has no " + inQuotes(key) + " key");
    if (!found->is_object())
        throw LexiconFileError(std::string(lexiconFileName) + ": " + inQuotes(key) + " is not an object");
    LexiconAssetCache::Lexicon result;
    result.reserve(found->size());
    for (const auto& [word, tokens] : found->items()) {
        if (!tokens.is_array()) {
            throw LexiconFileError(std::string(lexiconFileName) + ": " + inQuotes(key) + " entry " + inQuotes(word) +
                                   " is not an array of phoneme tokens");
        }
        std::vector<std::string> kept;
        kept.reserve(tokens.size());
        for (const auto& token : tokens) {
            if (!token.is_string()) {
                throw LexiconFileError(std::string(lexiconFileName) + ": " + inQuotes(key) + " entry " +
                                       inQuotes(word) + " holds a token that is not a string");
            }
            const auto& text = token.get_ref<const std::string&>();
            // Tokens outside the set are left out and the rest keep their order: with only "k" and
            // "t" allowed, "k", "x", "t" becomes "k", "t".
            if (allowedTokens.contains(text)) kept.push_back(text);
        }
        result.emplace(word, std::move(kept));
    }
    return result;
}

// Both maps are gathered here before the cache is touched, so an error in the second cannot leave
// a new first map beside an old second one.
struct FilteredLexicons {
    LexiconAssetCache::Lexicon lower;
    LexiconAssetCache::Lexicon caseSensitive;
};

FilteredLexicons readLexiconFile(const std::filesystem::path& file, const std::unordered_set<std::string>& allowedTokens) {
    nlohmann::json json;
    {
        const platform::MappedFile mapped(file);  // throws std::system_error naming the file
        const auto* bytes = reinterpret_cast<const char*>(mapped.bytes().data());
        try {
            // The callback reports a refusal as a LexiconFileError, which is not a parse_error, so
            // the handler below lets it through with its own message.
            json = platform::JsonInput::parse(
                std::string_view(bytes, mapped.bytes().size()), [](const std::string& reason) {
                    throw LexiconFileError(std::string(lexiconFileName) + " is not usable: " + reason);
                });
        } catch (const nlohmann::json::parse_error& error) {
            throw LexiconFileError(std::string(lexiconFileName) + " is not valid JSON: " + error.what());
        }
    }
    if (!json.is_object()) throw LexiconFileError(std::string(lexiconFileName) + " is not a JSON object");
    FilteredLexicons lexicons;
    lexicons.lower = filteredMap(json, "lower", allowedTokens);
    lexicons.caseSensitive = filteredMap(json, "caseSensitive", allowedTokens);
    return lexicons;
}

}  // namespace

// Starts with empty maps rather than null pointers, so there is a map to search even before the
// first load.
LexiconAssetCache::LexiconAssetCache()
    : wordToPhonemes_(std::make_shared<const Lexicon>()), caseSensitiveWordToPhonemes_(std::make_shared<const Lexicon>()) {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    // Held during the whole read, so callers arriving together wait and can then use the first
    // one's result. Once the early return applies, the arguments are not looked at: another
    // directory or token set changes nothing.
    const std::lock_guard lock(mutex_);
    // A file without case-sensitive words is read again on every call.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;

    const std::filesystem::path file = kokoroDirectory / lexiconFileName;
    std::error_code unknown;
    if (!std::filesystem::exists(file, unknown)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }

    FilteredLexicons lexicons;
    try {
        lexicons = readLexiconFile(file, allowedTokens);
    } catch (const std::exception& error) {
        // A failed read empties the cache, whereas a missing file or an empty lower-case map
        // throws with the earlier maps still in place.
        wordToPhonemes_ = std::make_shared<const Lexicon>();
        caseSensitiveWordToPhonemes_ = std::make_shared<const Lexicon>();
        isLoaded_ = false;
        throw TTSError::processingFailed("Failed to load lexicon cache: " + std::string(error.what()));
    }
    if (lexicons.lower.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }

    // Taken before the move below, after which the size of lexicons.lower is unspecified.
    const std::size_t count = lexicons.lower.size();
    // New map objects take the place of the old ones, which are not modified, so a holder of an
    // earlier shared pointer keeps reading the same words.
    wordToPhonemes_ = std::make_shared<const Lexicon>(std::move(lexicons.lower));
    caseSensitiveWordToPhonemes_ = std::make_shared<const Lexicon>(std::move(lexicons.caseSensitive));
    isLoaded_ = true;
    lexiconAssetCacheLogger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    // One lock covers both reads, so the pair always comes from the same state of the cache and
    // never mixes maps from before and after a reload.
    const std::lock_guard lock(mutex_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace sonwright
