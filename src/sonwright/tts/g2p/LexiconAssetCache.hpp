#pragma once
// The English pronunciation lexicon ("us_lexicon_cache.json") of a synthesizer's model
// folder, loaded once and filtered to the phoneme tokens the synthesizer's vocabulary can
// express.
//
//     LexiconAssetCache cache;                     // one per synthesizer, not process-wide
//     cache.ensureLoaded(modelFolder, vocabularyPhonemes);
//     const auto lexicons = cache.lexicons();      // lexicons.word->find("hello"), …
//
// The file is one JSON object with two required maps from word to an array of phoneme
// tokens: "lower" (lower-case words) and "caseSensitive" (words whose case matters); other
// keys are ignored. Each word's array keeps, in order, only the tokens the allowed set holds,
// and may become empty.
//
// Thread safety: every operation holds the cache's lock for its whole run, so overlapping
// loads run one after the other. The maps handed out are immutable snapshots that stay valid
// while later loads replace the cache's own.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonwright {

class LexiconAssetCache {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    struct Lexicons {
        std::shared_ptr<const Lexicon> word;           // the filtered "lower" map
        std::shared_ptr<const Lexicon> caseSensitive;  // the filtered "caseSensitive" map
    };

    // An empty cache, not loaded.
    LexiconAssetCache();

    // Reads and filters `kokoroDirectory`/"us_lexicon_cache.json" unless an earlier load kept
    // a non-empty case-sensitive map (then it returns at once, whatever `allowedTokens`).
    // Throws TTSError::processingFailed:
    //  - "Missing lexicon cache (expected us_lexicon_cache.json)" when no file is there, and
    //    "us_lexicon_cache.json had no entries within the allowed token set" when the filtered
    //    "lower" map holds no word; the cache stays as it was;
    //  - "Failed to load lexicon cache: " and what went wrong (the file cannot be read, is not
    //    JSON, lacks a map or holds a value of the wrong type, named with its key) for any
    //    other failure; the cache is then emptied and unloaded.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens);

    // The two maps as they stand: both empty (never null) before a successful load.
    Lexicons lexicons() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Lexicon> wordToPhonemes_;
    std::shared_ptr<const Lexicon> caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonwright
