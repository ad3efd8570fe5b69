#pragma once
// The English grapheme-to-phoneme converter of QuorTts: its data, built from a raw-DEFLATE
// lexicon ("word\tmid[\tfinal\tunstr\tvowel\tpause\tstart\trvar]" per LF line) and an
// auxiliary JSON of phrases, homographs, context word sets and letter names.
//
//     const QuorTtsG2p g2p;                    // from the library's resource folder
//     if (auto row = g2p.lookup("Don’t")) ...  // "Don't", else "don't"
//
// Immutable once built; may be read from any number of threads at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonwright {

class QuorTtsG2p {
public:
    // One lexicon line: the default reading and the readings for particular contexts.
    struct Row {
        std::string mid;
        std::optional<std::string> final;
        std::optional<std::string> unstr;
        std::optional<std::string> vowel;
        std::optional<std::string> pause;
        std::optional<std::string> start;
        std::optional<std::string> rvar;
    };

    // A multi-word entry, keyed by its lowercase words joined by single spaces.
    struct PhraseEntry {
        std::optional<std::string> mid;
        std::optional<std::string> midcap;
        std::optional<std::string> final;
        std::optional<std::string> vowel;
        std::optional<std::string> start;
        std::optional<std::string> startcap;
        std::optional<std::string> rvar;
        bool atEndOnly = false;
        std::vector<std::string> flagWords;
    };

    using WordSet = std::unordered_set<std::string>;

    static constexpr std::string_view kLexiconResource = "quortts_en_us_lexicon.tsv";
    static constexpr std::string_view kLexiconExtension = "zz";
    static constexpr std::string_view kAuxResource = "quortts_en_us_g2p_aux";
    static constexpr std::string_view kAuxExtension = "json";

    // From the two files of the library's resource folder. Throws QuorTtsError tokenizerFailed
    // "bundled G2P resources missing" when either is absent, else as the constructor below.
    QuorTtsG2p();

    // Throws QuorTtsError tokenizerFailed: "cannot read <path>: <reason>", "cannot decompress
    // lexicon: <reason>", "lexicon is not UTF-8", "cannot parse <path>: <parser message>",
    // "malformed G2P aux JSON". Lexicon lines with fewer than two fields are skipped; a later
    // line replaces an earlier one with the same key.
    QuorTtsG2p(const std::filesystem::path& lexiconFile, const std::filesystem::path& auxFile);

    // The entry of `word` with each U+2019 read as an ASCII apostrophe, else of its lower case.
    std::optional<Row> lookup(std::string_view word) const;

    // The reading of a word the lexicon lacks: a possessive ("'s", "s'") or plural of a known
    // word, else capitals letter by letter, else part by part (camelParts), else letters.
    std::string oovPron(std::string_view word) const;
    // The letters of `word`, each read by its name; only the last takes primary stress.
    std::string spellLetters(std::string_view word) const;

    // `phonemes` with its "s" ending: "ɪz" after s z ʃ ʒ, "s" after p t k f θ, else "z".
    static std::string suffixS(std::string_view phonemes);
    // The word cut at capital boundaries: "McDonald" -> Mc, Donald; "XMLParser" -> XML, Parser.
    // The apostrophe counts with the lower-case letters.
    static std::vector<std::string> camelParts(std::string_view word);
    // A letter's name with its own stress marks replaced by `mark`, put before its first vowel
    // (in front when it has none).
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);

    const std::unordered_map<std::string, Row>& entries() const { return entries_; }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const { return phrases_; }
    std::size_t maxPhraseLength() const { return maxPhraseLength_; }
    const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& homographs() const {
        return homographs_;
    }
    const WordSet& verbf() const { return verbf_; }
    const WordSet& verbsf() const { return verbsf_; }
    const WordSet& nounf() const { return nounf_; }
    const WordSet& pastf() const { return pastf_; }
    const WordSet& verbextend() const { return verbextend_; }
    const WordSet& pauseWords() const { return pauseWords_; }
    const WordSet& allcapsWords() const { return allcapsWords_; }
    const std::unordered_map<std::string, std::string>& letters() const { return letters_; }

private:
    std::string letterName(std::string_view letter, std::string_view mark) const;

    std::unordered_map<std::string, Row> entries_;
    std::unordered_map<std::string, PhraseEntry> phrases_;
    std::size_t maxPhraseLength_ = 1;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
    WordSet verbf_;
    WordSet verbsf_;
    WordSet nounf_;
    WordSet pastf_;
    WordSet verbextend_;
    WordSet pauseWords_;
    WordSet allcapsWords_;
    std::unordered_map<std::string, std::string> letters_;
};

}  // namespace sonwright
