/*
 * Converts Spanish text to a phoneme string by spelling rules, with a lexicon consulted first for
 * words of primary stress. The text is split into words and punctuation, and each word gets a
 * stress level from word lists and from what follows it. A word without an entry has its letters
 * folded to Spanish ones, turned into phone segments, grouped into syllables and given a stress
 * mark. The phones are then adjusted to their neighbours, with the last phone of one word carried
 * into the next and the end of the previous word sometimes rewritten. Finally the pieces are
 * joined with spacing that depends on the punctuation.
 */
#include "sonwright/tts/kokoro/g2p/spanish/SpanishG2P.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"

namespace sonwright {

namespace {

using SpanishStress = SpanishG2P::Stress;
using Set = std::unordered_set<std::string>;

enum class ItemKind { word, acronym, punctuation };
// A glide is provisional: segment() marks each unaccented i or u this way, and syllabify()
// promotes to vowel those that must carry a syllable.
enum class SegmentKind { consonant, vowel, glide };

// For words and acronyms the text is lower case, so whether the word was typed in capitals
// survives only in kind.
struct SpanishItem {
    ItemKind kind;
    std::string text;
    SpanishStress stress = SpanishStress::primary;
};

// The phone may be empty, as for h inside a word; such a segment still counts as a consonant and
// separates syllables. accented records a written acute, which stressedSyllable() needs after the
// phone has lost it.
struct Segment {
    std::string phone;
    SegmentKind kind;
    bool accented = false;
};

// The three lists hold indices into the segment vector, not phones, so a syllable is only
// meaningful together with the vector it was built from.
struct SpanishSyllable {
    std::vector<std::size_t> onset, nucleus, coda;
};

// Words that carry no stress mark unless a pause follows. Accents count in the lookup: "tu" is
// listed, while "tú" is not and gets primary stress.
const Set& spanishUnstressedWords() {
    static const Set set{"de",  "la", "el", "en", "que", "y",   "los", "a",  "las", "se",    "del", "con",
                         "su",  "por", "o", "al", "sus", "si",  "lo",  "le", "sin", "tras",  "e",   "quien",
                         "u",   "nos", "mis", "me", "te", "mi", "tu",  "tus", "les", "os"};
    return set;
}

// Words marked with "ˌ" instead of "ˈ". Like the unstressed ones, they skip the lexicon unless a
// pause raises them to primary.
const Set& spanishSecondaryWords() {
    static const Set set{"para",  "como",  "entre",  "pero",     "cuando",   "sobre",    "desde",
                         "hacia", "hasta", "quienes", "bajo",    "aunque",   "donde",    "mientras",
                         "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante", "cuanto"};
    return set;
}

// The names are ordinary spellings that spell() sends through phonemizeWord(). The keys also
// decide which letters isAcronym() accepts, so accented vowels rule an acronym out.
const std::unordered_map<std::string, std::string>& spanishLetterNames() {
    static const std::unordered_map<std::string, std::string> map{
        {"a", "a"},   {"b", "be"},     {"c", "ce"},     {"d", "de"},   {"e", "e"},     {"f", "efe"},
        {"g", "ge"},  {"h", "ache"},   {"i", "i"},      {"j", "jota"}, {"k", "ka"},    {"l", "ele"},
        {"m", "eme"}, {"n", "ene"},    {"ñ", "eñe"},    {"o", "o"},    {"p", "pe"},    {"q", "cu"},
        {"r", "ere"}, {"s", "ese"},    {"t", "te"},     {"u", "u"},    {"v", "uve"},   {"w", "uvedoble"},
        {"x", "equis"}, {"y", "igriega"}, {"z", "zeta"}};
    return map;
}

// The key is the phone of a vowel followed by the phone of a glide, accents already removed. A
// pair not listed, such as "iu", comes out as the vowel plus "j" or "w".
const std::unordered_map<std::string, std::string>& fallingDiphthongs() {
    static const std::unordered_map<std::string, std::string> map{{"ai", "I"},  {"au", "W"},  {"ei", "A"}, {"oi", "oɪ"},
                                                                  {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    return map;
}

// Consonant pairs that may begin a syllable inside a word. They are written in phones, so the
// second part of "tr" is "ɾ" here.
const Set& onsetClusters() {
    static const Set set{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ", "pl", "bl", "kl", "ɡl", "fl", "tl"};
    return set;
}

// Marks that count as a pause: a weak word before one becomes primary, and the word after one
// starts with no previous phone. "¿" and "¡" are not among them.
const Set& spanishPauseMarks() {
    static const Set set{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return set;
}

// These marks swallow the spaces before them and get one after. A mark in neither this set nor
// attachRight(), such as "—", ends up with a space on both sides.
const Set& attachLeft() {
    static const Set set{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
    return set;
}

const Set& attachRight() {
    static const Set set{"¿", "¡", "(", "«", "“"};
    return set;
}

// "y" is left out, because segment() uses this set to decide how a y before another letter sounds;
// isAcronym() tests for y separately.
const Set& vowelLetters() {
    static const Set set{"a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú", "ü"};
    return set;
}

const Set& spanishLetters() {
    static const Set set = [] {
        Set letters;
        for (const auto& c : StringUtils::characters("abcdefghijklmnopqrstuvwxyzáéíóúüñ")) letters.insert(c);
        return letters;
    }();
    return set;
}

bool isNasal(char32_t c) { return c == U'm' || c == U'n' || c == U'ɲ' || c == U'ŋ'; }

// The capitals and the small "ɪ" and "ʊ" occur in the diphthong symbols. The glides j and w are
// absent, so applyAllophones() lists them separately.
bool isVocalic(char32_t c) {
    return std::u32string_view(U"aeiouɛIAWOɪʊ").find(c) != std::u32string_view::npos;
}

bool isSpanishStressMark(char32_t c) { return c == U'ˈ' || c == U'ˌ'; }

std::string encode(char32_t c) {
    return utf8String(icu::UnicodeString(static_cast<UChar32>(c)));
}

std::u32string spanishScalars(std::string_view text) {
    std::u32string scalars;
    for (const auto& scalar : rozuriZivScalars(text)) scalars += scalar.value;
    return scalars;
}

// Canonical decomposition; invalid UTF-8 reads as U+FFFD.
std::string decomposed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const auto result =
        nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
    std::string out;
    if (U_FAILURE(status)) return std::string(text);
    result.toUTF8String(out);
    return out;
}

std::string stripStress(std::string_view text) {
    return StringUtils::replacingAll(StringUtils::replacingAll(std::string(text), "ˈ", ""), "ˌ", "");
}

std::string stripAccent(const std::string& c) {
    static const std::unordered_map<std::string, std::string> plain{
        {"á", "a"}, {"é", "e"}, {"í", "i"}, {"ó", "o"}, {"ú", "u"}, {"ü", "u"}};
    const auto found = plain.find(c);
    return found == plain.end() ? c : found->second;
}

// Letters outside Spanish lose their diacritics; what still is not Spanish is dropped.
std::vector<std::string> foldForeign(const std::vector<std::string>& characters) {
    std::vector<std::string> folded;
    for (const auto& c : characters) {
        // Spanish letters are kept before any decomposition; otherwise á and ñ would lose their
        // marks.
        if (spanishLetters().contains(c)) {
            folded.push_back(c);
            continue;
        }
        std::vector<std::string> kept;
        for (const char32_t scalar : spanishScalars(decomposed(c))) {
            if (!u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_DIACRITIC)) kept.push_back(encode(scalar));
        }
        // A character is kept whole or not at all. "ç" decomposes to "c" and a cedilla and leaves
        // "c", while "ß" has no decomposition and is dropped.
        if (!kept.empty() && std::all_of(kept.begin(), kept.end(), [](const auto& k) { return spanishLetters().contains(k); })) {
            folded.insert(folded.end(), kept.begin(), kept.end());
        }
    }
    return folded;
}

bool isFrontVowel(const std::string& c) { return c == "e" || c == "i" || c == "é" || c == "í"; }

// Reads the letters left to right and looks up to two ahead; a digraph advances the index once
// more so that its second letter is not read again. Past the end, at() returns an empty string,
// which matches no letter test.
std::vector<Segment> segment(const std::vector<std::string>& letters) {
    std::vector<Segment> segments;
    const std::size_t n = letters.size();
    const auto at = [&](std::size_t i) -> std::string { return i < n ? letters[i] : std::string(); };
    const auto add = [&](std::string phone, SegmentKind kind, bool accented = false) {
        segments.push_back({std::move(phone), kind, accented});
    };
    const auto previousPhone = [&]() -> std::string { return segments.empty() ? std::string() : segments.back().phone; };
    constexpr auto consonant = SegmentKind::consonant;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = letters[i];
        const auto next = at(i + 1);
        const bool last = i + 1 == n;
        if (c == "a" || c == "e" || c == "o" || c == "á" || c == "é" || c == "ó") {
            add(stripAccent(c), SegmentKind::vowel, c == "á" || c == "é" || c == "ó");
        } else if (c == "í" || c == "ú") {
            // An accented í or ú is a vowel from the start, so it never merges with its neighbour:
            // "día" has two syllables.
            add(stripAccent(c), SegmentKind::vowel, true);
        } else if (c == "i" || c == "u" || c == "ü") {
            // "ü" arrives here too. In "pingüino" the g is followed by "ü" rather than "u", so
            // nothing is skipped and the phones are "ɡw".
            add(stripAccent(c), SegmentKind::glide);
        } else if (c == "y") {
            if (vowelLetters().contains(next)) {
                add("ʝ", consonant);
            } else if (last && previousPhone() == "u") {
                // In "muy" the u becomes the syllable's vowel and the y a closing consonant,
                // giving "mˈuj".
                segments.back().kind = SegmentKind::vowel;
                add("j", consonant);
            } else {
                // Any other y acts like i: in "rey" it forms the pair "ei", and the word comes out
                // as "rˈA".
                add("i", SegmentKind::glide);
            }
        } else if (c == "c") {
            if (next == "h") {
                add("ʧ", consonant);
                ++i;
            } else {
                add(isFrontVowel(next) ? "θ" : "k", consonant);
            }
        } else if (c == "q") {
            add("k", consonant);
            // The u after q is silent, so "que" starts with "k" directly followed by "e".
            if (next == "u") ++i;
        } else if (c == "g") {
            if (last && previousPhone() == "n") {
                // A final "ng" becomes one phone by rewriting the n already added, so nothing is
                // appended for the g.
                segments.back().phone = "ŋ";
            } else if (isFrontVowel(next)) {
                add("x", consonant);
            } else if (next == "u" && isFrontVowel(at(i + 2))) {
                // In "gue" and "gui" the u only keeps the g hard, so it is skipped.
                add("ɡ", consonant);
                ++i;
            } else {
                add("ɡ", consonant);
            }
        } else if (c == "j") {
            add("x", consonant);
        } else if (c == "h") {
            // A silent h inside a word still leaves an empty consonant. In "prohibir" it keeps o
            // and i apart, and the i becomes a vowel of its own instead of forming the diphthong
            // "oi".
            if (i != 0 && !last) add("", consonant);
        } else if (c == "l") {
            if (next == "l") {
                add("ʎ", consonant);
                ++i;
            } else {
                add("l", consonant);
            }
        } else if (c == "r") {
            if (next == "r") {
                add("r", consonant);
                ++i;
            } else {
                const auto before = previousPhone();
                // A single r is trilled at the start of the word and after n, l or s, as in
                // "enrique"; elsewhere it is a tap.
                add(i == 0 || before == "n" || before == "l" || before == "s" ? "r" : "ɾ", consonant);
            }
        } else if (c == "ñ") {
            add("ɲ", consonant);
        } else if (c == "v") {
            add("b", consonant);
        } else if (c == "z") {
            add("θ", consonant);
        } else if (c == "x") {
            // The two phones are separate segments, so they can fall into different syllables:
            // "taxi" divides as "tak" and "si".
            add("k", consonant);
            add("s", consonant);
        } else {
            add(c, consonant);
        }
    }
    return segments;
}

// Settles which glides are vowels, groups vowels and glides into nuclei, then shares out the
// consonants between them. The kinds in s are changed in place, and nucleus() relies on those
// changes, so the caller must go on using the same vector. Returns nullopt when no segment can
// form a nucleus.
std::optional<std::vector<SpanishSyllable>> syllabify(std::vector<Segment>& s) {
    const std::size_t n = s.size();
    using K = SegmentKind;
    // An initial i or u with no vowel or glide after it has to carry the syllable, as in "isla".
    if (n >= 1 && s[0].kind == K::glide && (n == 1 || s[1].kind == K::consonant)) s[0].kind = K::vowel;
    for (std::size_t k = 1; k < n; ++k) {
        if (s[k].kind != K::glide || s[k - 1].kind != K::consonant) continue;
        // The same holds between consonants or at the end, as for the i of "lista". A glide after
        // a vowel is left alone, since it may close a diphthong.
        if (k + 1 == n || s[k + 1].kind == K::consonant) s[k].kind = K::vowel;
    }
    // After l or r the glide becomes a vowel if the l or r begins the word, follows a consonant or
    // is trilled: "cliente" gets "kli" and "en" as separate syllables, while "aria" keeps its
    // glide. The test k == 1 also guards the index k - 2.
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const auto& before = s[k - 1].phone;
        if (s[k].kind == K::glide && s[k + 1].kind == K::vowel && (before == "l" || before == "r" || before == "ɾ") &&
            (k == 1 || s[k - 2].kind == K::consonant || before == "r")) {
            s[k].kind = K::vowel;
        }
    }
    for (std::size_t k = 1; k < n; ++k) {
        // Of two glides in a row the second becomes the vowel: "ciudad" begins "θju". This runs
        // after the rules above, so it sees only glides they left in place.
        if (s[k - 1].kind == K::glide && s[k].kind == K::glide) s[k].kind = K::vowel;
    }

    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> group;
    bool hasVowel = false;
    const auto close = [&] {
        if (!group.empty()) groups.push_back(std::exchange(group, {}));
        hasVowel = false;
    };
    for (std::size_t k = 0; k < n; ++k) {
        if (s[k].kind == K::consonant) {
            close();
            continue;
        }
        // A nucleus holds at most one vowel, so a second one opens a new group: "leer" has two.
        if (s[k].kind == K::vowel && hasVowel) close();
        group.push_back(k);
        hasVowel = hasVowel || s[k].kind == K::vowel;
    }
    close();
    if (groups.empty()) return std::nullopt;

    std::vector<SpanishSyllable> syllables;
    std::size_t start = 0;  // first index after the previous group
    for (const auto& g : groups) {
        std::vector<std::size_t> candidates;
        for (std::size_t k = start; k < g.front(); ++k) candidates.push_back(k);
        SpanishSyllable syllable;
        // Consonants before the first nucleus all belong to its onset, and a single consonant
        // between two nuclei goes to the second.
        if (syllables.empty() || candidates.size() < 2) {
            syllable.onset = candidates;
        } else {
            const auto m = candidates.size();
            // With two or more consonants, the last two move on together only as a listed cluster,
            // and the rest close the previous syllable. In "extra" the phones "kstɾ" split into
            // "ks" and "tɾ".
            const std::size_t take =
                onsetClusters().contains(s[candidates[m - 2]].phone + s[candidates[m - 1]].phone) ? 2 : 1;
            syllable.onset.assign(candidates.end() - static_cast<std::ptrdiff_t>(take), candidates.end());
            syllables.back().coda.assign(candidates.begin(), candidates.end() - static_cast<std::ptrdiff_t>(take));
        }
        syllable.nucleus = g;
        syllables.push_back(std::move(syllable));
        start = g.back() + 1;
    }
    // Consonants after the last nucleus have no later syllable to go to, so they close the last
    // one.
    for (std::size_t k = start; k < n; ++k) syllables.back().coda.push_back(k);
    return syllables;
}

// A written accent decides first. Otherwise the last letter of the spelling does: a vowel, n or s
// puts the stress on the syllable before the last, as in "casa", and any other letter on the last,
// as in "ciudad". The test for one syllable keeps size() - 2 from wrapping around.
std::size_t stressedSyllable(const std::string& word, const std::vector<Segment>& segments,
                             const std::vector<SpanishSyllable>& syllables) {
    for (std::size_t i = 0; i < syllables.size(); ++i) {
        for (const auto k : syllables[i].nucleus) {
            if (segments[k].accented) return i;
        }
    }
    if (syllables.size() == 1) return 0;
    const auto characters = StringUtils::characters(word);
    const auto last = characters.empty() ? std::string() : characters.back();
    const bool penultimate = last == "a" || last == "e" || last == "i" || last == "o" || last == "u" || last == "n" ||
                             last == "s";
    return penultimate ? syllables.size() - 2 : syllables.size() - 1;
}

// Returns the nucleus in two parts, so that the caller can put the stress mark between them, right
// before the main vowel. "bien" gives "j" and "e", hence "bjˈen".
std::pair<std::string, std::string> nucleus(const SpanishSyllable& syllable, const std::vector<Segment>& segments) {
    const auto& n = syllable.nucleus;
    const auto rendered = [&](std::size_t k) {
        const auto& s = segments[n[k]];
        if (s.kind != SegmentKind::glide) return s.phone;
        return std::string(s.phone == "i" ? "j" : "w");
    };
    const auto concat = [&](std::size_t from, std::size_t to) {
        std::string text;
        for (std::size_t k = from; k < to; ++k) text += rendered(k);
        return text;
    };
    // A closing vowel and glide are replaced by one table entry, and whatever precedes them goes
    // to the first part: "buey" gives "w" and "A".
    if (n.size() >= 2 && segments[n.back()].kind == SegmentKind::glide &&
        segments[n[n.size() - 2]].kind == SegmentKind::vowel) {
        const auto found = fallingDiphthongs().find(segments[n[n.size() - 2]].phone + segments[n.back()].phone);
        if (found != fallingDiphthongs().end()) return {concat(0, n.size() - 2), found->second};
    }
    std::size_t split = n.size() - 1;
    for (std::size_t k = 0; k < n.size(); ++k) {
        if (segments[n[k]].kind == SegmentKind::vowel) {
            split = k;
            break;
        }
    }
    return {concat(0, split), concat(split, n.size())};
}

// `previous` is the phone before the text, 0 when there is none (after a pause).
std::string applyAllophones(std::string_view text, char32_t previous, bool firstPhoneOnly) {
    const auto scalars = spanishScalars(text);
    std::string out;
    bool processed = false;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        // Stress marks are copied without becoming the previous phone, so the rules see through
        // them. For lexicon entries, everything after the first phone is copied too.
        if (isSpanishStressMark(c) || (firstPhoneOnly && processed)) {
            out += encode(c);
            continue;
        }
        std::optional<char32_t> next;
        // The next phone is looked for beyond stress marks, so a mark between two consonants does
        // not hide one from the other.
        for (std::size_t j = i + 1; j < scalars.size(); ++j) {
            if (!isSpanishStressMark(scalars[j])) {
                next = scalars[j];
                break;
            }
        }
        // After a pause or a nasal, b, d and ɡ keep their hard form.
        const bool stop = previous == 0 || isNasal(previous);
        std::u32string emitted(1, c);
        if (c == U'b') {
            emitted = stop || next == U't' ? U"b" : U"β";
        } else if (c == U'd' || c == U'ɡ') {
            const char32_t lenited = c == U'd' ? U'ð' : U'ɣ';
            // d and ɡ soften only before a vowel, a liquid or a glide, so at the end of a word
            // they stay as they are. "dedo" after a pause gives "dˈeðo".
            if (next && isVocalic(*next)) {
                emitted = stop ? std::u32string(1, c) : std::u32string(1, lenited);
            } else if (next && std::u32string_view(U"ɾlwjr").find(*next) != std::u32string_view::npos && !stop) {
                emitted = std::u32string(1, lenited);
            }
        } else if (c == U'n' && next) {
            // The n takes the place of articulation of the next consonant. The result is still
            // nasal, so a following b stays hard.
            if (*next == U'b' || *next == U'p' || *next == U'f') {
                emitted = U"m";
            } else if (*next == U'ɡ' || *next == U'x') {
                emitted = U"ŋ";
            }
        } else if (c == U'p' && next == U't') {
            emitted = U"pː";
        }
        for (const char32_t e : emitted) out += encode(e);
        // The rules look back at what was written, not at the input phone.
        previous = emitted.back();
        processed = true;
    }
    return out;
}

// The flag in each pair tells a word from a mark, so only marks are looked up in the spacing sets.
// "hola", "," and "mundo" join as "hola, mundo"; the space left after the last piece is trimmed.
std::string joinPieces(const std::vector<std::pair<bool, std::string>>& pieces) {
    std::string result;
    for (const auto& [isWord, text] : pieces) {
        if (!isWord && attachLeft().contains(text)) {
            while (!result.empty() && result.back() == ' ') result.pop_back();
            result += text + " ";
        } else if (!isWord && attachRight().contains(text)) {
            result += text;
        } else {
            result += text + " ";
        }
    }
    return std::string(UnicodeText::trimmingWhitespaceAndNewlines(result));
}

}  // namespace

std::vector<SpanishG2P::Token> SpanishG2P::tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string word;
    for (const auto& c : StringUtils::characters(text)) {
        if (UnicodeCharacter::isLetter(c)) {
            word += c;
            continue;
        }
        // Any character that is not a letter ends the current word, even if it yields no token
        // itself: "a_b" gives two words. Marks become tokens of one character each, which is what
        // the punctuation sets expect.
        if (!word.empty()) tokens.push_back({std::exchange(word, {}), true});
        if (UnicodeCharacter::isWhitespace(c) || UnicodeCharacter::isNumber(c) || c == "_") continue;
        tokens.push_back({c, false});
    }
    // A word that runs to the end of the text has no following character to end it.
    if (!word.empty()) tokens.push_back({word, true});
    return tokens;
}

// Needs the word as typed, since only words wholly in capitals qualify. "DVD" is spelled out,
// while "ONU" contains vowels and is read as a word. Comparing with the lower-case form rejects
// text without case, the empty string included.
bool SpanishG2P::isAcronym(std::string_view word) {
    const std::string typed(word);
    const auto lower = UnicodeCharacter::lowercased(typed);
    if (typed != UnicodeCharacter::uppercased(typed) || typed == lower) return false;
    const auto characters = StringUtils::characters(lower);
    if (!std::all_of(characters.begin(), characters.end(),
                     [](const auto& c) { return spanishLetterNames().contains(c); })) {
        return false;
    }
    const auto count = StringUtils::characters(typed).size();
    // A single consonant is spelled by its name, while a single vowel or y is treated as a word.
    if (count == 1) return !(lower == "a" || lower == "e" || lower == "i" || lower == "o" || lower == "u" || lower == "y");
    if (count <= 5) {
        return std::none_of(characters.begin(), characters.end(),
                            [](const auto& c) { return vowelLetters().contains(c) || c == "y"; });
    }
    return false;
}

// Each letter name is phonemized with primary stress, and all but the last are then lowered to
// secondary. "DVD" becomes "dˌeˌubedˈe".
std::string SpanishG2P::spell(std::string_view word) {
    std::vector<std::string> names;
    for (const auto& c : StringUtils::characters(UnicodeCharacter::lowercased(word))) {
        const auto found = spanishLetterNames().find(c);
        if (found != spanishLetterNames().end()) names.push_back(phonemizeWord(found->second, SpanishStress::primary));
    }
    std::string result;
    for (std::size_t i = 0; i < names.size(); ++i) {
        result += i + 1 < names.size() ? StringUtils::replacingAll(names[i], "ˈ", "ˌ") : names[i];
    }
    return result;
}

std::string SpanishG2P::phonemizeWord(std::string_view word, SpanishStress stress) {
    const auto lower = UnicodeCharacter::lowercased(StringUtils::nfc(word));
    const auto characters = StringUtils::characters(lower);
    // An ending "mente" keeps a stress of its own beside that of the stem: "rápidamente" is
    // "rápida" plus "mˈente". The recursion ends because each stem is five characters shorter.
    if (stress == SpanishStress::primary && characters.size() >= 7 && lower.ends_with("mente")) {
        std::string stem;
        for (std::size_t i = 0; i + 5 < characters.size(); ++i) stem += characters[i];
        return phonemizeWord(stem, SpanishStress::primary) + "mˈente";
    }
    auto segments = segment(foldForeign(characters));
    const auto syllables = syllabify(segments);
    // Without a nucleus there is nowhere to put a stress mark, so the phones are returned bare:
    // "pst" stays "pst".
    if (!syllables) {
        std::string phones;
        for (const auto& s : segments) phones += s.phone;
        return phones;
    }
    const auto stressed = stressedSyllable(lower, segments, *syllables);
    std::string result;
    for (std::size_t i = 0; i < syllables->size(); ++i) {
        const auto& syllable = (*syllables)[i];
        auto [head, rest] = nucleus(syllable, segments);
        std::string mark;
        if (i == stressed) {
            if (stress == SpanishStress::primary) {
                mark = "ˈ";
                const bool closedByN = !syllable.coda.empty() && segments[syllable.coda.front()].phone == "n";
                const bool followed = i + 1 < syllables->size() && !(*syllables)[i + 1].onset.empty();
                // Stressed e opens before an n that has another consonant after it, in the same
                // syllable or at the start of the next: "cuenta" gives "kwˈɛnta", but "bien" keeps
                // its e.
                if (rest == "e" && closedByN && (syllable.coda.size() > 1 || followed)) rest = "ɛ";
            } else if (stress == SpanishStress::secondary) {
                mark = "ˌ";
            }
        } else if (stress == SpanishStress::primary && i + 1 < stressed && i % 2 == 0) {
            mark = "ˌ";
        }
        for (const auto k : syllable.onset) result += segments[k].phone;
        result += head + mark + rest;
        for (const auto k : syllable.coda) result += segments[k].phone;
    }
    return result;
}

std::string SpanishG2P::phonemize(std::string_view text, const RozuriZivLexicon& lexicon) {
    // Composed characters come first, because the letter tables are compared as whole strings and
    // hold accented letters in composed form.
    auto prepared = StringUtils::nfc(text);
    prepared = StringUtils::replacingAll(StringUtils::replacingAll(std::move(prepared), "«", "“"), "»", "”");
    prepared = StringUtils::replacingAll(std::move(prepared), "'", " ");
    const auto tokens = tokenize(prepared);

    std::vector<SpanishItem> items;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({ItemKind::punctuation, token.text, SpanishStress::none});
            continue;
        }
        const auto lower = UnicodeCharacter::lowercased(token.text);
        SpanishStress stress = spanishUnstressedWords().contains(lower)  ? SpanishStress::none
                               : spanishSecondaryWords().contains(lower) ? SpanishStress::secondary
                                                                         : SpanishStress::primary;
        // The end of the text counts as a full stop, so a final weak word is stressed as it would
        // be before a pause.
        const std::string next = i + 1 < tokens.size() ? tokens[i + 1].text : ".";
        // Raising the stress here also opens the lexicon to the word, as only primary words are
        // looked up below.
        if (stress != SpanishStress::primary && spanishPauseMarks().contains(next)) stress = SpanishStress::primary;
        // isAcronym() gets the typed form because the lower-case text can no longer show capitals.
        items.push_back({isAcronym(token.text) ? ItemKind::acronym : ItemKind::word, lower, stress});
    }

    std::vector<std::pair<bool, std::string>> pieces;
    // The last phone spoken so far, or 0 at the start and after a pause; it makes the first
    // consonant of a word depend on the word before.
    char32_t previous = 0;  // none
    for (const auto& item : items) {
        if (item.kind == ItemKind::punctuation) {
            pieces.emplace_back(false, item.text);
            if (spanishPauseMarks().contains(item.text)) previous = 0;
            continue;
        }
        std::string phones;
        bool firstPhoneOnly = false;
        if (item.kind == ItemKind::acronym) {
            phones = spell(item.text);
        } else {
            std::optional<std::string> entry;
            if (item.stress == SpanishStress::primary) {
                if (const auto found = lexicon.caseSensitive.find(item.text); found != lexicon.caseSensitive.end()) {
                    entry = found->second;
                } else if (const auto lowerFound = lexicon.lower.find(item.text); lowerFound != lexicon.lower.end()) {
                    entry = lowerFound->second;
                }
            }
            if (entry) {
                phones = *entry;
                // Lexicon phones are taken as they stand, apart from the first, which still has to
                // fit the preceding word.
                firstPhoneOnly = true;
            } else {
                // The shortcut keeps "y" unmarked even when a pause has raised it to primary,
                // where phonemizeWord() would return "ˈi".
                phones = item.text == "y" ? "i" : phonemizeWord(item.text, item.stress);
            }
        }
        const auto out = applyAllophones(phones, previous, firstPhoneOnly);
        const auto plain = spanishScalars(stripStress(out));
        // The end of the previous word is adjusted only if it directly precedes this one, without
        // a pause or any other mark between. "un beso" becomes "um bˈeso" and "un gato" becomes
        // "uŋ ɡˈato".
        if (previous != 0 && !pieces.empty() && pieces.back().first && !plain.empty()) {
            auto& last = pieces.back().second;
            const char32_t first = plain.front();
            if (last.ends_with("n") && (first == U'p' || first == U'b')) {
                last.back() = 'm';
            } else if (last.ends_with("n") && (first == U'ɡ' || first == U'x')) {
                // "ŋ" takes more than one byte, so the single byte of the n is replaced by a
                // string rather than assigned.
                last.replace(last.size() - 1, 1, "ŋ");
            } else if (last.ends_with("d") && std::u32string_view(U"aeiou").find(first) != std::u32string_view::npos) {
                last.replace(last.size() - 1, 1, "ð");
            }
        }
        pieces.emplace_back(true, out);
        // An item without phones leaves the earlier phone in place, so the next word still adapts
        // to the last sound made.
        if (!plain.empty()) previous = plain.back();
    }
    return joinPieces(pieces);
}

}  // namespace sonwright
