// The sentence pipeline of FrenchPhonology and the FrenchG2P front end around it.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/french/FrenchG2P.hpp"
#include "sonwright/tts/kokoro/g2p/french/FrenchPhonology.hpp"

namespace sonwright {

namespace {

using Stress = FrenchPhonology::Stress;
using Pronunciation = FrenchPhonology::Pronunciation;
using Words = std::unordered_set<std::string>;
using Table = std::unordered_map<std::string, std::string>;

// The words are compared with lower-cased tokens, and the phonemes are final: they skip the
// lookup, the conversion and the stress rules.
struct Phrase {
    std::vector<std::string> words;
    std::string phonemes;
};

// Words must be cut the way tokenize cuts them, which is why "est-ce" and "c'est-à-dire" are
// single elements. The first match wins, so a phrase that begins with another listed phrase must
// come before it.
const std::vector<Phrase>& phrases() {
    static const std::vector<Phrase> list{{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                                          {{"parce", "que"}, "paʁskˌə"},
                                          {{"est-ce", "que"}, "ɛs kə"},
                                          {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                                          {{"etc"}, "ɛtseteʁˈa"}};
    return list;
}

// Keys have no apostrophe. The sounds pass through mapToEspeak before use, so "pɥisk" is spoken as
// "pyisk".
const Table& elisionPrefixes() {
    static const Table table{{"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"},
                             {"qu", "k"},       {"l", "l"},          {"d", "d"},          {"j", "ʒ"},
                             {"m", "m"},        {"n", "n"},          {"s", "s"},          {"t", "t"},
                             {"c", "s"}};
    return table;
}

// After a hyphen these lose their vowel altogether: "je" adds just "ʒ" to the piece before it.
const Table& reducedClitics() {
    static const Table table{{"je", "ʒ"}, {"ce", "s"}};
    return table;
}

// Used only for pieces after the first in a compound; stress for whole words comes from the two
// larger lists below.
const Words& unstressedClitics() {
    static const Words words{"il", "ils", "on", "vous", "nous", "tu", "le", "la", "les", "en", "y", "lui", "leur"};
    return words;
}

// A word standing right before one of these takes primary stress. The guillemets are missing
// because phonemize has turned them into “ and ” by then.
const Words& pauseMarks() {
    static const Words words{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "\"", "“", "”"};
    return words;
}

const Words& secondaryWords() {
    static const Words words{"avec",   "aussi",  "plusieurs", "cela",     "ainsi",  "beaucoup", "après",
                             "plupart", "quelques", "encore", "soit",     "assez",  "parmi",    "toujours",
                             "afin",   "presque", "alors",   "avant",     "mieux",  "durant",   "tandis",
                             "rien",   "depuis",  "comment", "quelque",   "néanmoins", "jamais", "loin",
                             "autour", "toutefois", "lorsque", "puisque", "lui"};
    return words;
}

// Tested before secondaryWords, so a word put in both lists would be unstressed. compound also
// uses it for the first piece.
const Words& unstressedWords() {
    static const Words words{
        "de",    "les",   "la",    "et",     "le",     "des",    "à",     "un",    "est",   "du",     "en",
        "une",   "que",   "qui",   "a",      "il",     "pour",   "dans",  "plus",  "sur",   "au",     "ce",
        "ou",    "se",    "qu",    "leur",   "aux",    "par",    "comme", "mais",  "autres", "vous",  "ne",
        "tout",  "y",     "ils",   "on",     "leurs",  "peu",    "tous",  "son",   "elle",  "cette",  "car",
        "ces",   "sa",    "autre", "elles",  "toute",  "ses",    "chaque", "sans", "sous",  "nous",   "entre",
        "très",  "nos",   "dont",  "où",     "vos",    "tel",    "quand", "lors",  "vers",  "eu",     "toutes",
        "tels",  "près",  "non",   "celles", "furent", "me",     "ceux",  "notre", "quel",  "cet",    "telle",
        "quelle", "je",   "ni",    "mes",    "chez",   "ça",     "quant", "dès",   "votre", "faut",   "sommes",
        "l",     "d",     "j",     "m",      "n",      "s",      "t",     "c",     "jusqu", "lorsqu", "puisqu",
        "te",    "tu",    "mon",   "ma",     "ton",    "ta",     "pas",   "contre"};
    return words;
}

// These win over the lexicon and are handled as IPA, so mapToEspeak still applies. They give the
// form said alone, to which liaison then adds: "plus" is "ply" here and becomes "plyz" before a
// vowel. Their h aspiré flag stays false.
const Table& citationOverrides() {
    static const Table table{{"est", "ɛ"},  {"plus", "ply"}, {"tous", "tu"}, {"un", "œ̃"},   {"six", "sis"},
                             {"dix", "dis"}, {"fils", "fis"}, {"y", "i"},     {"os", "ɔs"},  {"ai", "e"},
                             {"es", "ɛ"},   {"as", "a"},     {"eu", "y"},    {"eus", "y"},  {"eut", "y"},
                             {"août", "ut"}, {"ces", "se"},  {"pays", "pɛi"}};
    return table;
}

// One output piece. For a word, the written form is kept beside the phonemes because applyLiaison
// needs the spelling; for a punctuation mark, the phonemes are the mark itself.
struct Item {
    bool isWord = false;
    std::string phonemes;
    std::string word;
    bool hAspire = false;
    bool spaceBefore = false;
};

// Empty pieces are left out, so leading, trailing or doubled marks do no harm, and an empty text
// gives no pieces.
std::vector<std::string> split(const std::string& text, char mark) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(mark, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The pointer leads into the table, so the table has to outlive it; the tables passed here are
// static.
const std::string* find(const Table& table, const std::string& key) {
    const auto found = table.find(key);
    return found == table.end() ? nullptr : &found->second;
}

// A word joined by hyphens, with the clitics after the first piece.
FrenchPhonology::WordPhonemes compound(const std::string& rest, const FrenchPhonology::Lookup& lookup) {
    // Each piece is sounded by its role, then the pieces are joined without spaces. The two lists
    // stay parallel, one sound per piece, because the liaison loop pairs the spelling in pieces[k]
    // with sounds[k].
    const auto pieces = split(rest, '-');
    std::vector<FrenchPhonology::WordPhonemes> sounds;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const auto& piece = pieces[k];
        // The first piece is a word, not a clitic, so the clitic rules must not touch it; it loses
        // its stress only if it is a normally unstressed word.
        if (k == 0) {
            sounds.push_back(FrenchPhonology::wordPhonemes(
                piece, unstressedWords().contains(piece) ? Stress::none : Stress::primary, lookup));
        } else if (piece == "t") {
            // The t that links a verb to its pronoun, as in "a-t-il", is a bare sound; a lookup
            // could return the name of the letter.
            sounds.push_back({"t", false});
        } else if (const auto* reduced = find(reducedClitics(), piece)) {
            sounds.push_back({*reduced, false});
        } else if (unstressedClitics().contains(piece)) {
            sounds.push_back(FrenchPhonology::wordPhonemes(piece, Stress::none, lookup));
        } else if (piece == "moi" || piece == "toi") {
            sounds.push_back(FrenchPhonology::wordPhonemes(piece, Stress::secondary, lookup));
        } else {
            sounds.push_back(FrenchPhonology::wordPhonemes(piece, Stress::primary, lookup));
        }
    }
    std::string phonemes;
    for (std::size_t k = 0; k < sounds.size(); ++k) {
        auto piece = sounds[k].phonemes;
        // Liaison works inside the compound too: in "vas-y", with "vˈa" for the verb, the "i" that
        // follows adds a z and gives "vˈazi". An h aspiré on the next piece blocks it.
        if (k + 1 < sounds.size() && !sounds[k + 1].hAspire && FrenchPhonology::startsWithVowel(sounds[k + 1].phonemes)) {
            piece = FrenchPhonology::applyLiaison(pieces[k], piece);
        }
        phonemes += piece;
    }
    // Only the first piece can meet the word before the compound, so its h aspiré flag stands for
    // the whole.
    return {phonemes, !sounds.empty() && sounds.front().hAspire};
}

// Returns how many tokens the phrase covers and its phonemes. Punctuation inside the span breaks
// the match, because each position must hold a word token.
std::optional<std::pair<std::size_t, std::string>> matchPhrase(const std::vector<FrenchPhonology::Token>& tokens,
                                                               std::size_t at) {
    for (const auto& phrase : phrases()) {
        const auto n = phrase.words.size();
        if (at + n > tokens.size()) continue;
        bool equal = true;
        for (std::size_t k = 0; k < n && equal; ++k) {
            equal = tokens[at + k].isWord && UnicodeCharacter::lowercased(tokens[at + k].text) == phrase.words[k];
        }
        if (equal) return std::pair{n, phrase.phonemes};
    }
    return std::nullopt;
}

// Splits off an elided prefix, chooses the stress from what remains, and sounds that remainder.
// The token after this one is read as well, so stress depends on the punctuation that follows.
Item wordItem(const std::vector<FrenchPhonology::Token>& tokens, std::size_t i,
              const std::function<bool(const std::string&)>& isLexiconEntry, const FrenchPhonology::Lookup& lookup) {
    const auto& token = tokens[i];
    auto lower = UnicodeCharacter::lowercased(token.text);
    const bool elided = lower.ends_with("'");
    while (lower.ends_with("'")) lower.pop_back();
    // Has to come before the other rules and use the original text, since "lower" no longer shows
    // capitals.
    if (FrenchPhonology::isSpelledAcronym(token.text)) {
        return {true, FrenchPhonology::spell(lower), lower, false, token.spaceBefore};
    }
    std::string prefix;
    std::string rest = lower;
    // An elided form that stands alone, such as "l'" before a quotation mark, is just its
    // consonant; with nothing left in rest, no lookup is made.
    if (const auto* whole = find(elisionPrefixes(), lower); elided && whole) {
        prefix = *whole;
        // A form the lexicon holds whole is not split. Otherwise "l'ami" becomes the prefix "l"
        // and the rest "ami", while a head that is not a known prefix, as in "aujourd'hui", leaves
        // the word in one piece.
        rest.clear();
    } else if (const auto apostrophe = lower.find('\''); apostrophe != std::string::npos && !isLexiconEntry(lower)) {
        if (const auto* head = find(elisionPrefixes(), lower.substr(0, apostrophe))) {
            prefix = *head;
            rest = lower.substr(apostrophe + 1);
        }
    }
    // rest is what gets pronounced; core only selects the stress and is the spelling used for
    // liaison. They differ when rest still holds an elision: a lexicon entry "c'est" is looked up
    // whole but stressed as "est".
    std::string core = rest;
    if (const auto apostrophe = rest.find('\''); apostrophe != std::string::npos) {
        if (find(elisionPrefixes(), rest.substr(0, apostrophe))) core = rest.substr(apostrophe + 1);
    }
    Stress stress = unstressedWords().contains(core)  ? Stress::none
                    : secondaryWords().contains(core) ? Stress::secondary
                                                      : Stress::primary;
    // The end of the text counts as a full stop, so the last word is stressed even without
    // punctuation: "avec" is secondary inside a sentence and primary at its end.
    const std::string next = i + 1 < tokens.size() ? tokens[i + 1].text : ".";
    if (stress != Stress::primary && pauseMarks().contains(next)) stress = Stress::primary;

    FrenchPhonology::WordPhonemes sound;
    // Hyphenated forms go to compound piece by piece, without a lookup of the whole form first.
    if (rest.find('-') != std::string::npos && stress == Stress::primary) {
        sound = compound(rest, lookup);
    } else if (!rest.empty()) {
        sound = FrenchPhonology::wordPhonemes(rest, stress, lookup);
    }
    // Added after stress has been placed, so the mark stays on the word: "l" and "amˈi" give
    // "lamˈi". The result now begins with a consonant, which also stops the previous word from
    // making a liaison into it.
    if (!prefix.empty()) sound.phonemes = FrenchPhonology::mapToEspeak(prefix, "") + sound.phonemes;
    return {true, sound.phonemes, core, sound.hAspire, token.spaceBefore};
}

// Rebuilds the spacing from the source. An item without phonemes leaves no trace except its space,
// which passes to the next item that has sound. Two neighbouring words get a space even if the
// text had none, as in "a3b", where tokenize drops the digit.
std::string join(const std::vector<Item>& items) {
    std::string out;
    bool pendingSpace = false;
    bool lastWasWord = false;
    for (const auto& item : items) {
        if (item.phonemes.empty()) {
            pendingSpace = pendingSpace || item.spaceBefore;
            continue;
        }
        if (!out.empty() && (item.spaceBefore || pendingSpace || (item.isWord && lastWasWord))) out += ' ';
        out += item.phonemes;
        pendingSpace = false;
        lastWasWord = item.isWord;
    }
    return out;
}

}  // namespace

// Expects composed characters and straight apostrophes, which phonemize prepares. Dropped digits
// and underscores do not reset the space flag, so the next token still knows that white space came
// before it.
std::vector<FrenchPhonology::Token> FrenchPhonology::tokenize(std::string_view text) {
    const auto characters = StringUtils::characters(text);
    std::vector<Token> tokens;
    bool space = false;
    const auto letter = [&](std::size_t k) { return k < characters.size() && UnicodeCharacter::isLetter(characters[k]); };
    for (std::size_t i = 0; i < characters.size();) {
        const auto& c = characters[i];
        if (UnicodeCharacter::isWhitespace(c)) {
            space = true;
            ++i;
        } else if (UnicodeCharacter::isLetter(c)) {
            std::string word;
            std::size_t j = i;
            while (letter(j)) word += characters[j++];
            // A mark joins two parts only when a letter follows it; a trailing hyphen therefore
            // becomes a token of its own.
            while (j + 1 < characters.size() && (characters[j] == "'" || characters[j] == "-") && letter(j + 1)) {
                word += characters[j++];
                while (letter(j)) word += characters[j++];
            }
            // Keeping the final apostrophe lets wordItem tell an elided "l'" from the bare letter
            // "l".
            if (j < characters.size() && characters[j] == "'") word += characters[j++];
            tokens.push_back({word, true, std::exchange(space, false)});
            i = j;
        } else if (UnicodeCharacter::isNumber(c) || c == "_") {
            ++i;
        } else {
            tokens.push_back({c, false, std::exchange(space, false)});
            ++i;
        }
    }
    return tokens;
}

// The overrides are matched on the word exactly as given. The h aspiré list is keyed by the
// lower-case form, so one flag serves both kinds of lexicon entry.
std::optional<FrenchPhonology::Pronunciation> FrenchPhonology::lookup(const std::string& word,
                                                                      const RozuriZivLexicon& lexicon) {
    if (const auto* citation = find(citationOverrides(), word)) return Pronunciation{Pronunciation::Kind::ipa, *citation};
    const auto lower = UnicodeCharacter::lowercased(word);
    const bool hAspire = lexicon.hAspireWords.contains(lower);
    if (const auto found = lexicon.caseSensitive.find(word); found != lexicon.caseSensitive.end()) {
        return Pronunciation{Pronunciation::Kind::entry, found->second, hAspire};
    }
    if (const auto found = lexicon.lower.find(lower); found != lexicon.lower.end()) {
        return Pronunciation{Pronunciation::Kind::entry, found->second, hAspire};
    }
    return std::nullopt;
}

std::string FrenchPhonology::phonemize(std::string_view text, const std::function<bool(const std::string&)>& isLexiconEntry,
                                       const Lookup& lookup) {
    // Composition comes first, so that an accented letter equals its form in the tables and
    // patterns, which are written with composed letters.
    auto prepared = StringUtils::replacingAll(StringUtils::nfc(text), "’", "'");
    prepared = StringUtils::replacingAll(StringUtils::replacingAll(std::move(prepared), "«", "“"), "»", "”");
    const auto tokens = tokenize(prepared);
    std::vector<Item> items;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({false, token.text, "", false, token.spaceBefore});
            continue;
        }
        // Phrases are tried before single words, or their first word would already have been
        // sounded alone.
        if (const auto phrase = matchPhrase(tokens, i)) {
            const auto& [count, phonemes] = *phrase;
            // The last word of the phrase is stored, because that is the one whose ending could
            // make a liaison with what follows.
            items.push_back({true, phonemes, UnicodeCharacter::lowercased(tokens[i + count - 1].text), false,
                             token.spaceBefore});
            // The loop adds the remaining one, so a phrase of three tokens moves on by three.
            i += count - 1;
            continue;
        }
        items.push_back(wordItem(tokens, i, isLexiconEntry, lookup));
    }
    // A second pass, because liaison depends on the sound of the next word: "le" before "ami"
    // becomes "lez". Punctuation between two words prevents it, and so does a next word without
    // phonemes. Only the end of a word changes, so the beginning tested for the previous word
    // stays true.
    for (std::size_t k = 0; k + 1 < items.size(); ++k) {
        const auto& next = items[k + 1];
        if (items[k].isWord && next.isWord && !next.hAspire && startsWithVowel(next.phonemes)) {
            items[k].phonemes = applyLiaison(items[k].word, items[k].phonemes);
        }
    }
    return join(items);
}

FrenchG2P::FrenchG2P(RozuriZivLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

// Looks in the same two tables as lookup, but not in the citation overrides. wordItem uses it to
// decide whether a form with an apostrophe stays whole.
bool FrenchG2P::isLexiconEntry(const std::string& word) const {
    return lexicon_.caseSensitive.contains(word) || lexicon_.lower.contains(UnicodeCharacter::lowercased(word));
}

std::string FrenchG2P::phonemize(std::string_view text) {
    std::unique_lock lock(mutex_);
    const auto isEntry = [this](const std::string& word) { return isLexiconEntry(word); };
    std::vector<std::string> missing;
    // This pass is run only for its misses; the phonemes are thrown away. The pipeline also asks
    // for the pieces of a compound or elided word it lacks, so these arrive in the list as words
    // of their own.
    FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) {
        auto found = FrenchPhonology::lookup(word, lexicon_);
        if (!found) missing.push_back(word);
        return found;
    });
    for (const auto& word : missing) {
        // Also skips repeats within one text: the first occurrence stores an entry, even when
        // there was no answer.
        if (fallbackCache_.contains(word)) continue;
        const auto characters = StringUtils::characters(word);
        if (!std::all_of(characters.begin(), characters.end(), [](const auto& c) { return UnicodeCharacter::isLetter(c); })) {
            continue;
        }
        // Other calls may run while this one waits for the fallback.
        lock.unlock();
        std::optional<std::string> answer;
        try {
            // With no fallback set, the word is recorded as having no answer.
            answer = fallback_ ? fallback_(word) : std::nullopt;
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
        // No answer and an empty answer are both stored as "", which the second pass reads as a
        // missing word. Another call may have stored this word while the lock was released; the
        // newer answer then replaces it.
        fallbackCache_.insert_or_assign(word, answer.value_or(""));
    }
    // The lock is held again for this whole pass, so the cache cannot change between two words.
    // The lexicon still goes first, and a cached answer is marked as IPA so that mapToEspeak
    // converts it with the help of the spelling.
    return FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) -> std::optional<Pronunciation> {
        if (auto found = FrenchPhonology::lookup(word, lexicon_)) return found;
        const auto cached = fallbackCache_.find(word);
        if (cached == fallbackCache_.end() || cached->second.empty()) return std::nullopt;
        return Pronunciation{Pronunciation::Kind::ipa, cached->second};
    });
}

}  // namespace sonwright
