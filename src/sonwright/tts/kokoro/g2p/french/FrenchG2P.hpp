#pragma once
// The Kokoro French front end: the sentence pipeline of FrenchPhonology over the French
// lexicon, with a fallback for the words the lexicon lacks and a cache of its answers.
// Each call runs the pipeline once to find the missing words, asks the fallback for those
// made only of letters (never a compound or elided form whole), and runs it again.
//
//     FrenchG2P g2p(RozuriZivLexicon::load(folder / "fr_lexicon_cache.json"), [&](const std::string& word) {
//         return multilingualModel.phonemes(word, "fr");  // nullopt: no answer
//     });
//     auto phonemes = g2p.phonemize("Les amis sont là.");
//
// One call at a time, except while a call waits for the fallback: another call may run then
// and find the cache partly filled. Each call asks the fallback at most once per missing word,
// and a word asked once is never asked again for the life of the object.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"

namespace sonwright {

class FrenchG2P {
public:
    // A word to its pronunciation in the fallback's notation; nullopt when it has none. May throw.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

    FrenchG2P(RozuriZivLexicon lexicon, Fallback fallback);

    // Throws only what the fallback throws; the answers cached before it stay.
    std::string phonemize(std::string_view text);

private:
    bool isLexiconEntry(const std::string& word) const;

    const RozuriZivLexicon lexicon_;
    const Fallback fallback_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> fallbackCache_;  // "" records no answer
};

}  // namespace sonwright
