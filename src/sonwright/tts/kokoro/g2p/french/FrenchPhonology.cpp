/*
 * Turns one written French word into phonemes and applies the rules that depend on its spelling.
 * wordPhonemes asks the caller's lookup: an IPA answer goes through mapToEspeak, a lexicon entry
 * keeps its notation, and addStress then places the mark unless the entry brings its own.
 * applyLiaison works later, on finished phonemes, so it has to look past stress marks. Rules that
 * need positions run on UTF-32, where a vowel is one element, and return to UTF-8 for the regular
 * expressions. The state shared between calls is the table of compiled patterns, guarded by a
 * mutex, and constant word tables.
 */
#include "sonwright/tts/kokoro/g2p/french/FrenchPhonology.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"

namespace sonwright {

namespace {

using Scalars = std::u32string;
using Words = std::unordered_set<std::string>;

constexpr char32_t primaryMark = U'ˈ';
constexpr char32_t secondaryMark = U'ˌ';
constexpr char32_t tilde = U'\u0303';

bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }
bool isVowel(char32_t c) { return in(U"aeiouyøœɛɔɑəɜ", c); }
// Only the IPA ɡ is listed, so mapToEspeak has to replace a plain g before it tests for
// consonants. The nasal tilde is in neither this set nor the vowels, which is why a nasal vowel
// does not count as a vowel directly before a consonant.
bool isConsonant(char32_t c) { return in(U"bdfɡklmnpstvzʃʒʁjwɲŋ", c); }
// Sounds that join the consonant before them in one onset: a pair such as "tʁ" neither closes the
// syllable before it nor points to a schwa left out between the two.
bool isOnsetSecond(char32_t c) { return in(U"ʁlj", c); }
bool isStressMark(char32_t c) { return c == primaryMark || c == secondaryMark; }

Scalars scalarsOf(std::string_view text) {
    Scalars scalars;
    for (const auto& scalar : rozuriZivScalars(text)) scalars += scalar.value;
    return scalars;
}

std::string utf8(const Scalars& scalars) {
    std::string text;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()), static_cast<int32_t>(scalars.size()))
        .toUTF8String(text);
    return text;
}

// A compiled pattern; null when it does not compile. Fixed patterns are compiled once.
std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), parse, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

// The result is dereferenced without a check, so pass only patterns known to compile; allMatches
// is the way in for others. The reference outlives the lock because entries are not erased and
// each pattern sits behind its own pointer, which a rehash of the map leaves in place.
const icu::RegexPattern& fixed(std::string_view pattern) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::unique_ptr<icu::RegexPattern>> patterns;
    std::lock_guard lock(mutex);
    auto& slot = patterns[std::string(pattern)];
    if (!slot) slot = compile(pattern);
    return *slot;
}

// Searches anywhere in the text, so a pattern that concerns the ending must carry its own "$". A
// regex error counts as no match.
bool matches(std::string_view text, std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to its input, so this string needs a name and must outlive the
    // matcher; a temporary would dangle.
    const auto input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(fixed(pattern).matcher(input, status));
    return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

// On any regex error the text comes back unchanged, so a rule that fails is simply skipped. ICU
// reads "$" and "\" in the replacement as special characters.
std::string replaced(std::string_view text, std::string_view pattern, std::string_view replacement, bool all = true) {
    UErrorCode status = U_ZERO_ERROR;
    const auto input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(fixed(pattern).matcher(input, status));
    if (U_FAILURE(status)) return std::string(text);
    const auto result = all ? matcher->replaceAll(icu::UnicodeString::fromUTF8(replacement), status)
                            : matcher->replaceFirst(icu::UnicodeString::fromUTF8(replacement), status);
    return U_SUCCESS(status) ? utf8String(result) : std::string(text);
}

// Words whose sounded final s turns into z in liaison instead of gaining a consonant: "sis"
// becomes "siz".
const Words& voicedFinalS() {
    static const Words words{"six", "dix"};
    return words;
}

// Checked before the ending test in applyLiaison, which would otherwise refuse the z to words in
// "is" or "us" such as "trois", "vous" and "plus".
const Words& sLiaisonWords() {
    static const Words words{"plus", "nous", "vous", "sous",   "dans",   "pas",      "mais",  "très", "jamais", "trois",
                             "moins", "puis", "depuis", "alors", "toujours", "après", "dès", "chez", "assez"};
    return words;
}

// Only these words gain an n, and the nasal vowel stays nasal: "mɔ̃" becomes "mɔ̃n".
const Words& nasalLiaisonWords() {
    static const Words words{"en", "on", "un", "bien", "son", "mon", "ton", "aucun", "rien", "bon", "certain", "plein", "lun"};
    return words;
}

const Words& tLiaisonWords() {
    static const Words words{"tout", "sont", "ont",    "fait",  "peut",  "doit",  "vont",   "font",
                             "dont", "quand", "grand", "petit", "avant", "pendant", "devant", "était",
                             "est",  "soit", "furent", "sept",  "huit",  "vingt", "fort",   "trop"};
    return words;
}

// Keys are single lower-case letters without accents; spell skips any character not found here.
const std::unordered_map<std::string, std::string>& letterNames() {
    static const std::unordered_map<std::string, std::string> names{
        {"a", "a"},  {"b", "be"}, {"c", "se"}, {"d", "de"}, {"e", "ə"},  {"f", "ɛf"}, {"g", "ʒe"},
        {"h", "aʃ"}, {"i", "i"},  {"j", "ʒi"}, {"k", "ka"}, {"l", "ɛl"}, {"m", "ɛm"}, {"n", "ɛn"},
        {"o", "o"},  {"p", "pe"}, {"q", "ky"}, {"r", "ɛʁ"}, {"s", "ɛs"}, {"t", "te"}, {"u", "y"},
        {"v", "ve"}, {"w", "dubləve"}, {"x", "iks"}, {"y", "iɡʁɛk"}, {"z", "zɛd"}};
    return names;
}

std::string marked(std::string_view phonemes, char32_t mark) {
    auto scalars = scalarsOf(phonemes);
    const auto index = FrenchPhonology::lastVowelIndex(scalars);
    if (index < 0) return std::string(phonemes);
    scalars.insert(static_cast<std::size_t>(index), 1, mark);
    return utf8(scalars);
}

}  // namespace

// The answer's kind decides the path. Without an answer, a word holding "-" or "'" is split there
// and each non-empty piece is looked up on its own. A piece holds no separator, so the recursion
// goes one level deep.
FrenchPhonology::WordPhonemes FrenchPhonology::wordPhonemes(const std::string& word, Stress stress,
                                                             const Lookup& lookup) {
    const auto answer = lookup ? lookup(word) : std::nullopt;
    if (!answer) {
        if (word.find_first_of("-'") == std::string::npos) return {};
        std::string joined;
        std::size_t start = 0;
        while (start <= word.size()) {
            const auto end = std::min(word.find_first_of("-'", start), word.size());
            if (end > start) joined += wordPhonemes(word.substr(start, end - start), Stress::none, lookup).phonemes;
            start = end + 1;
        }
        // The pieces were read without stress so that the joined word gets a single mark, on the
        // last vowel of the whole.
        return {addStress(joined, stress), false};
    }
    // The h aspiré flag is read from the raw answer, because mapToEspeak removes the leading "ʼ"
    // that carries it.
    if (answer->kind == Pronunciation::Kind::ipa) {
        return {addStress(mapToEspeak(answer->phonemes, word), stress), answer->phonemes.starts_with("ʼ")};
    }
    // An entry that already has a primary mark keeps its own placement, which may differ from the
    // last-vowel rule. In the other cases the marks are removed first, so a word cannot end up
    // with two sets.
    if (stress == Stress::primary && answer->phonemes.find("ˈ") != std::string::npos) {
        return {answer->phonemes, answer->hAspire};
    }
    return {addStress(stripStress(answer->phonemes), stress), answer->hAspire};
}

std::string FrenchPhonology::addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    return marked(phonemes, stress == Stress::primary ? primaryMark : secondaryMark);
}

// Scans from the end. If the last vowel is a schwa, the nearest vowel before it is taken: "pətitə"
// gives 3, the i. A schwa with no vowel before it is used itself, so "lə" gives 1.
std::ptrdiff_t FrenchPhonology::lastVowelIndex(std::u32string_view scalars) {
    for (auto i = static_cast<std::ptrdiff_t>(scalars.size()) - 1; i >= 0; --i) {
        if (!isVowel(scalars[static_cast<std::size_t>(i)])) continue;
        if (scalars[static_cast<std::size_t>(i)] == U'ə') {
            for (auto j = i - 1; j >= 0; --j) {
                if (isVowel(scalars[static_cast<std::size_t>(j)])) return j;
            }
        }
        return i;
    }
    return -1;
}

std::string FrenchPhonology::stripStress(std::string_view phonemes) {
    return StringUtils::replacingAll(StringUtils::replacingAll(std::string(phonemes), "ˈ", ""), "ˌ", "");
}

// Glides count as vowels here because they too call for liaison. Empty text, or text of marks
// alone, gives false.
bool FrenchPhonology::startsWithVowel(std::string_view phonemes) {
    for (const char32_t c : scalarsOf(phonemes)) {
        if (isStressMark(c)) continue;
        return isVowel(c) || c == U'j' || c == U'w';
    }
    return false;
}

// The order of steps matters. Symbols are unified first so that the sound classes recognise them,
// a missing schwa is restored before vowels are located, and the vowel length comes last, on the
// final vowels. With an empty word the spelling rules do not fire, and only the rules on the
// sounds themselves apply.
std::string FrenchPhonology::mapToEspeak(std::string_view phonemes, std::string_view word) {
    std::string p = StringUtils::replacingAll(StringUtils::replacingAll(std::string(phonemes), "g", "ɡ"), "ɥ", "y");
    p = StringUtils::replacingAll(StringUtils::replacingAll(std::move(p), "ʼ", ""), "‿", "");
    // Undoes the devoicing of a written b: "absent" given as "apsɑ̃" becomes "absɑ̃". Only the
    // first such p is changed.
    if (matches(word, "b[tsc]")) p = replaced(p, "p(?=[tsk])", "b", false);

    // A schwa the fallback left out after the first consonant ("pti" for "petit").
    auto s = scalarsOf(p);
    const auto w = StringUtils::characters(word);
    const auto oneOf = [](const std::string& c, std::initializer_list<const char*> set) {
        return std::any_of(set.begin(), set.end(), [&](const char* m) { return c == m; });
    };
    // For "petit" and "pti" the second letter is a plain e, the third is a consonant that is not
    // doubled, and both p and t are consonants, so the result is "pəti". The length test comes
    // before w[3] because a three-letter word has no fourth character. A pair such as "pl" is left
    // alone, since it can be a true onset.
    if (s.size() >= 2 && w.size() >= 3 && w[1] == "e" && !oneOf(w[0], {"a", "e", "i", "o", "u", "y"}) &&
        !oneOf(w[2], {"a", "e", "i", "o", "u", "y", "s", "x", "z"}) && (w.size() == 3 || w[2] != w[3]) &&
        isConsonant(s[0]) && isConsonant(s[1]) && !isOnsetSecond(s[1])) {
        s.insert(1, 1, U'ə');
    }
    p = utf8(s);

    // e before a doubled consonant is open.
    for (const auto& doubled : allMatches(word, "e(ll|ss|tt|nn|mm|rr)")) {
        // The doubled letter is compared as a sound, and r is written ʁ there: "belle" as "bel"
        // becomes "bɛl". Each match changes the first "e" still standing before that sound, so a
        // second doubled consonant of the same kind reaches the next one.
        const std::string x = doubled == "rr" ? "ʁ" : doubled.substr(0, 1);
        if (const auto at = p.find("e" + x); at != std::string::npos) p.replace(at, 1, "ɛ");
    }

    // Mid vowels.
    s = scalarsOf(p);
    // Taken once for the whole loop. It stays valid because the loop swaps one scalar for another
    // and does not change the length.
    const auto v = lastVowelIndex(s);
    const bool wordHasOe = std::string_view(word).find("œ") != std::string_view::npos;
    const bool doubledAfterO = matches(word, "o(mm|nn|pp|ll|tt|rr|ff|cc)");
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t next = i + 1 < s.size() ? s[i + 1] : 0;
        const auto index = static_cast<std::ptrdiff_t>(i);
        if (s[i] == U'œ' && next != tilde) {
            // Before the last vowel œ closes to ø: "dœzjɛm" has its last vowel at 4, so the œ at 1
            // gives "døzjɛm". On the last vowel it closes only before v, p, t or b, and not when
            // the spelling itself has œ.
            if (index < v || (index == v && in(U"vptb", next) && next != 0 && !wordHasOe)) s[i] = U'ø';
        } else if (s[i] == U'ɔ' && next != tilde && index < v) {
            // Two consonants after ɔ keep it open unless the second can belong to the next onset:
            // "pɔʁte" stays, while "mɔdɛl" becomes "modɛl". A doubled consonant after a written o
            // also keeps it open.
            const bool closed = i + 2 < s.size() && isConsonant(s[i + 1]) && isConsonant(s[i + 2]) && !isOnsetSecond(s[i + 2]);
            if (!closed && !doubledAfterO) s[i] = U'o';
        }
    }

    // A schwa between single consonants inside vowels is not said ("samədi").
    if (s.size() > 4) {
        // The bounds keep i - 2 and i + 2 inside the string. An erased schwa alters the neighbours
        // of the next one: "ʁədəvəniʁ" loses its second schwa and becomes "ʁədvəniʁ", where the
        // third now follows two consonants and stays. A nasal vowel before the consonant also
        // keeps the schwa, since the tilde is what stands at i - 2.
        for (std::size_t i = 2; i + 2 < s.size(); ++i) {
            if (s[i] == U'ə' && isConsonant(s[i - 1]) && isConsonant(s[i + 1]) && isVowel(s[i - 2]) && isVowel(s[i + 2])) {
                s.erase(i, 1);
            }
        }
    }
    p = utf8(s);
    p = replaced(p, "ɲ(?!$)", "nj");
    // At the end of a word ɲ is split only after a, e or ɛ, so "paɲ" gives "panj" but "iɲ" is
    // kept.
    p = replaced(p, "(?<=[aeɛ])ɲ$", "nj");
    // After a consonant plus l or ʁ the glide between i and a vowel is dropped: "kʁije" becomes
    // "kʁie".
    p = replaced(p, "(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])", "i");

    // A circumflex on the last sounded o or u makes the vowel long: "côte" as "kot" becomes
    // "koːt". The sound is checked as well as the spelling, so "août", read "ut", is unchanged.
    if (matches(word, "[ôû][^aeiouyéèêàâîôû]*e?s?$")) {
        s = scalarsOf(p);
        const auto last = lastVowelIndex(s);
        if (last >= 0 && (s[static_cast<std::size_t>(last)] == U'o' || s[static_cast<std::size_t>(last)] == U'y')) {
            s.insert(static_cast<std::size_t>(last) + 1, 1, U'ː');
            p = utf8(s);
        }
    }
    return p;
}

// Decides from the last written letter, then from the last sound, whether a consonant is added,
// swapped or left out. The caller must already know that the next word begins with a vowel sound
// and has no h aspiré; nothing here tests it.
std::string FrenchPhonology::applyLiaison(std::string_view word, std::string_view phonemes) {
    const std::string w = StringUtils::replacingAll(std::string(word), "'", "");
    const auto characters = StringUtils::characters(w);
    auto s = scalarsOf(phonemes);
    char32_t l = 0;
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        if (!isStressMark(*it)) {
            l = *it;
            break;
        }
    }
    if (characters.empty() || l == 0) return std::string(phonemes);
    const auto& last = characters.back();
    const std::string p(phonemes);
    const auto withoutLast = [&](char32_t replacement) {
        // A stress mark stands before a vowel, so the last scalar is the same sound that was found
        // in l.
        s.back() = replacement;
        return utf8(s);
    };
    if (last == "s" || last == "x" || last == "z") {
        // A word that already ends in a sounded s or z gains another z only when written with a
        // final "es"; "fils" as "fis" stays as it is.
        if (l == U's' || l == U'z') {
            if (voicedFinalS().contains(w)) return withoutLast(U'z');
            return w.ends_with("es") ? p + "z" : p;
        }
        if (sLiaisonWords().contains(w)) return p + "z";
        // Without a sounded s the z is the normal case, as in "les" from "le" to "lez", but words
        // in "is", "us" or "és" outside the list go without: "amis" stays "ami".
        return matches(w, "(is|us|és)$") ? p : p + "z";
    }
    if (last == "n") return nasalLiaisonWords().contains(w) && l == tilde ? p + "n" : p;
    if (last == "t" || last == "d") {
        // Here "ent" is taken as a silent verb ending because a consonant is the last sound:
        // "parlent" as "paʁl" becomes "paʁlt". After a nasal vowel the test fails and the later
        // rules decide.
        if (w.ends_with("ent") && isConsonant(l)) return p + "t";
        if (l == U'd' || l == U't') return p;
        if (tLiaisonWords().contains(w)) return p + "t";
        return matches(w, "(ait|aient|eut|ont)$") ? p + "t" : p;
    }
    // The f is voiced in place of adding a sound: "nœf" becomes "nœv".
    if (last == "f") return w == "neuf" && l == U'f' ? withoutLast(U'v') : p;
    if (last == "p") return (w == "trop" || w == "beaucoup") && l != U'p' ? p + "p" : p;
    return p;
}

// Needs the word as typed, since lower-casing removes the evidence. Text without cased letters is
// refused because its lower and upper forms are equal. A single capital counts when it has a
// letter name, except "A" and "Y", which are also words. "SNCF" is spelled, "ONU" is not.
bool FrenchPhonology::isSpelledAcronym(std::string_view word) {
    const std::string typed(word);
    const auto lower = UnicodeCharacter::lowercased(typed);
    if (UnicodeCharacter::uppercased(typed) != typed || lower == typed) return false;
    const auto characters = StringUtils::characters(typed);
    if (characters.size() == 1) return letterNames().contains(lower) && typed != "A" && typed != "Y";
    if (characters.size() > 5) return false;
    const auto vowels = StringUtils::characters("AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ");
    return std::none_of(characters.begin(), characters.end(), [&](const std::string& c) {
        return std::find(vowels.begin(), vowels.end(), c) != vowels.end();
    });
}

// Characters without a name are dropped before stress is given, so the last named letter gets the
// primary mark and the others a secondary one: "sncf" gives "ˌɛsˌɛnsˌeˈɛf".
std::string FrenchPhonology::spell(std::string_view word) {
    std::vector<std::string> names;
    for (const auto& c : StringUtils::characters(word)) {
        if (const auto found = letterNames().find(c); found != letterNames().end()) names.push_back(found->second);
    }
    std::string result;
    for (std::size_t i = 0; i < names.size(); ++i) {
        result += i + 1 < names.size() ? marked(names[i], secondaryMark) : addStress(names[i], Stress::primary);
    }
    return result;
}

// Compiles the pattern on each call and leaves the shared table alone, so a pattern that does not
// compile yields an empty list here.
std::vector<std::string> FrenchPhonology::allMatches(std::string_view text, std::string_view pattern) {
    std::vector<std::string> found;
    const auto compiled = compile(pattern);
    if (!compiled) return found;
    UErrorCode status = U_ZERO_ERROR;
    const auto input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || matcher->groupCount() < 1) return found;
    while (matcher->find(status) && U_SUCCESS(status)) {
        // A start of -1 means that the group took no part in this match, which differs from a
        // group that matched empty text.
        if (matcher->start(1, status) < 0) continue;
        found.push_back(utf8String(matcher->group(1, status)));
    }
    return found;
}

}  // namespace sonwright
