#pragma once
// The English grapheme-to-phoneme converter of QuorTts, built from a raw-DEFLATE lexicon
// ("word\tmid[\tfinal\tunstr\tvowel\tpause\tstart\trvar]" per LF line) and an auxiliary
// JSON of phrases, homographs, context word sets and letter names.
//
//     const QuorTtsG2p g2p;                          // from the library's resource folder
//     g2p.phonemize("Hello, world.");                // "həlˈoʊ, wˈɜːld."
//     if (auto row = g2p.lookup("Don’t")) ...        // "Don't", else "don't"
//
// The text is cut into clauses at punctuation and each clause into units (words, hyphenated
// compounds, phrases of the phrase table); each unit gets one reading, chosen by its place in
// the clause, the first phoneme of the next unit, a break or pause after it, stress later in
// the clause and a verb, past or noun context left by recent function words.
//
// Immutable once built; may be read from any number of threads at once.

#include <cstddef>
#include <cstdint>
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

    // A token of the text, with its range in Unicode scalars (end exclusive).
    struct RawToken {
        std::string text;
        std::size_t start = 0;
        std::size_t end = 0;
        bool operator==(const RawToken&) const = default;
    };

    // One element of a clause: a word as written, the parts of a hyphenated compound (without
    // the hyphens) or a ready phoneme string.
    struct Item {
        enum class Kind { word, hyph, literal };
        Kind kind = Kind::word;
        std::string text;                // word and literal
        std::vector<std::string> parts;  // hyph
        static Item word(std::string text) { return {Kind::word, std::move(text), {}}; }
        static Item hyph(std::vector<std::string> parts) { return {Kind::hyph, {}, std::move(parts)}; }
        static Item literal(std::string phonemes) { return {Kind::literal, std::move(phonemes), {}}; }
        bool operator==(const Item&) const = default;
    };

    // The grammatical context left by recent function words: countdowns of the words still
    // read as verbs, as verbs after "he", "she" or "it", nouns, past forms and verbs after
    // another subject; and whether the clause speaks of the past ("yesterday", "ago").
    struct Counters {
        int verbCountdown = 0;
        int verbSCountdown = 0;
        int nounCountdown = 0;
        int pastCountdown = 0;
        int subjectCountdown = 0;
        bool clausePast = false;
        // Every countdown at zero; what the clause says of the past stays.
        void restart() { verbCountdown = verbSCountdown = nounCountdown = pastCountdown = subjectCountdown = 0; }
        // "verb", "past", "noun" or nothing, for `token` read in this context. After "he",
        // "she" or "it" a verb without its "s" is in the past ("he read", "it wound"); after
        // another subject it is past when the clause says so ("I read it yesterday").
        std::optional<std::string> homographKey(std::string_view token) const;
    };

    // What a reading depends on besides the word itself.
    struct Context {
        std::optional<std::string> flag;  // homograph key
        bool atEnd = false;
        bool atStart = false;
        std::optional<std::string> nextFirstPhone;
        bool nextIsBreak = false;
        bool stressedAfter = false;
        // The clause is written in capitals ("HELLO WORLD"): short words in capitals that the
        // lexicon knows are read as words, not spelled.
        bool shouting = false;
    };

    static constexpr std::string_view kLexiconResource = "quortts_en_us_lexicon.tsv";
    static constexpr std::string_view kLexiconExtension = "zz";
    static constexpr std::string_view kAuxResource = "quortts_en_us_g2p_aux";
    static constexpr std::string_view kAuxExtension = "json";

    // From the two files of the library's resource folder. Throws QuorTtsError tokenizerFailed
    // "bundled G2P resources missing" when either is absent, else as the constructor below.
    QuorTtsG2p();

    // Throws QuorTtsError tokenizerFailed: "cannot read <path>: <reason>", "cannot decompress
    // lexicon: <reason>", "lexicon is not UTF-8", "cannot parse <path>: <parser message>",
    // "malformed G2P aux JSON", "lexicon is too large" (4 GiB or more). Lexicon lines with fewer than two fields are skipped; a later
    // line replaces an earlier one with the same key.
    QuorTtsG2p(const std::filesystem::path& lexiconFile, const std::filesystem::path& auxFile);

    // normalize (QuorTtsEnglishNormalizer), then phonemizeNormalized.
    std::string phonemize(std::string_view text) const;
    // The phoneme string of normalized text: readings separated by single spaces, the marks
    // , . ! ? ; : where they closed a clause (a space after , ; :), nothing else. Never fails.
    std::string phonemizeNormalized(std::string_view text) const;

    // Words of letters, combining marks and apostrophes, runs of decimal digits and every
    // other non-space scalar on its own.
    static std::vector<RawToken> rawTokens(std::string_view text);
    // One reading per unit of the clause, in order, empty readings included. `breakBefore`
    // has one flag per item.
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;
    std::string selectWord(std::string_view word, const Context& context) const;
    std::string selectHyph(const std::vector<std::string>& parts, const Context& context) const;
    // The first character of `phonemes` that is not a stress mark.
    static std::optional<std::string> firstPhone(std::string_view phonemes);

    // The entry of `word` with each U+2019 read as an ASCII apostrophe, else of its lower case,
    // else of its lower case without accents.
    std::optional<Row> lookup(std::string_view word) const;

    // The reading of a word the lexicon lacks: a possessive ("'s", "s'") or plural of a known
    // word, else capitals letter by letter, else part by part (camelParts), else letters.
    std::string oovPron(std::string_view word) const;
    // The letters of `word`, each read by its name (an accented letter by its base letter's);
    // only the last takes primary stress. Letters without a name are left out.
    std::string spellLetters(std::string_view word) const;

    // `phonemes` with its "s" ending: "ɪz" after s z ʃ ʒ, "s" after p t k f θ, else "z".
    static std::string suffixS(std::string_view phonemes);
    // The word cut at capital boundaries: "McDonald" -> Mc, Donald; "XMLParser" -> XML, Parser.
    // The apostrophe counts with the lower-case letters.
    static std::vector<std::string> camelParts(std::string_view word);
    // A letter's name with its own stress marks replaced by `mark`, put before its first vowel
    // (in front when it has none).
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);

    // The number of distinct lexicon keys.
    std::size_t entryCount() const { return entryCount_; }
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
    // Lower case: ASCII letters directly, other text by its full Unicode mapping.
    static std::string lowercased(std::string_view word);
    // Capitals read letter by letter: an abbreviation ("US", unless the whole clause is in
    // capitals), or a word in capitals that is not listed as a word, unless the lexicon knows it
    // and it has four letters or more or the clause is written in capitals.
    bool spellsCapitals(std::string_view word, bool shouting) const;
    // The reading of a word by the first rule that applies; a compound's last part skips the
    // homograph and start rules.
    std::string readWord(std::string_view word, const Context& context, bool compoundLastPart) const;
    std::string readPhrase(const PhraseEntry& entry, const std::vector<std::string>& words,
                           const Context& context) const;
    // The homograph key of `word` once the words around it are known: a reading tied to the next
    // word ("next:pipe"), the past after a subject ("subject"), the adjective before a word that
    // does not follow the verb ("adj") and the verb before one that does when it opens the
    // clause ("Live in peace."); else `flag`.
    std::optional<std::string> homographContext(std::string_view word, std::optional<std::string> flag,
                                                const Counters& counters, const std::string* nextWord,
                                                bool opensClause) const;
    // The name of a letter (an accented letter's by its base letter), null when it has none.
    const std::string* letterName(std::string_view letter) const;

    // The lexicon: its inflated text, and an open-addressing table of the lines in it (a key
    // and its readings each), sized once for the whole file. One allocation each keeps the
    // build close to the cost of inflating the file.
    struct LexiconSlot {
        std::uint32_t lineStart = kEmptySlot;
        std::uint32_t keyLength = 0;
        std::uint32_t lineLength = 0;
        std::uint32_t hash = 0;
    };
    static constexpr std::uint32_t kEmptySlot = UINT32_MAX;
    void indexLexicon();
    const LexiconSlot* findSlot(std::string_view key) const;

    std::string lexiconText_;
    std::vector<LexiconSlot> lexiconTable_;
    std::size_t entryCount_ = 0;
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
    WordSet abbrevWords_;
    WordSet subjectWords_;    // "subjf": after these the next word is a verb, present or past
    WordSet imperativeCues_;  // "verbnext": a homograph opening a clause before these is a verb
    WordSet pastCues_;        // "pastcue": a clause holding one of these speaks of the past
    WordSet afterVerbWords_;  // "afterverb": words that follow a verb, so a homograph before them is one
    std::unordered_map<std::string, std::string> letters_;
};

}  // namespace sonwright
