// Runs arbitrary bytes through the Kokoro front ends for Latin-script languages: the English
// phonemizer (a small lexicon, a fallback that answers with the key), the French front end (a
// small lexicon, a fallback that answers with the word), the Spanish rules over a small
// lexicon, and the lexicon cache reader on the bytes as a file.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/TemporaryFile.hpp"
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/english/RozuriZivEnglishPhonemizer.hpp"
#include "sonwright/tts/kokoro/g2p/french/FrenchG2P.hpp"
#include "sonwright/tts/kokoro/g2p/spanish/SpanishG2P.hpp"

namespace {

const sonwright::RozuriZivEnglishPhonemizer& english() {
    static const sonwright::RozuriZivEnglishPhonemizer phonemizer(
        {{"hello", {"həlˈO"}}, {"cat", {"kˈæt"}}, {"well", {"wˈɛl"}}, {"a-b", {"ˈA bˈi"}}},
        {{"A", {"ˈA"}}, {"B", {"bˈi"}}, {"U", {"jˈu"}}, {"S", {"ˈɛs"}}}, {{"Hi", "hˈI"}}, {",", ".", "!", "'", "?"});
    return phonemizer;
}

const sonwright::RozuriZivLexicon& spanishLexicon() {
    static const sonwright::RozuriZivLexicon lexicon{{{"gato", "ɡˈato"}, {"y", "i"}}, {{"casa", "kˈasa"}}, {}};
    return lexicon;
}

sonwright::FrenchG2P& french() {
    static sonwright::FrenchG2P g2p(
        sonwright::RozuriZivLexicon{{{"le", "lə"}, {"homme", "ɔm"}, {"les", "le"}, {"amis", "ami"}}, {}, {"héros"}},
        [](const std::string& word) { return std::optional<std::string>(word); });
    return g2p;
}

std::filesystem::path lexiconFile() {
    static const auto folder = platform::TemporaryFile::createPrivateDirectory();
    return folder / "es_lexicon_cache.json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        english().phonemize(text, [](const std::string& key) {
            return std::optional<sonwright::RozuriZivEnglishPhonemizer::Tokens>({key});
        });
    } catch (const std::exception&) {
        // Blank text and text without phonemes are reported; that is the contract.
    }
    french().phonemize(text);
    sonwright::SpanishG2P::phonemize(text, spanishLexicon());
    std::ofstream(lexiconFile(), std::ios::binary | std::ios::trunc) << text;
    try {
        sonwright::RozuriZivLexicon::load(lexiconFile());
    } catch (const std::exception&) {
        // A file that breaks the format is reported.
    }
    return 0;
}
