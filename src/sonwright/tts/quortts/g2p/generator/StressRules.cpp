#include "StressRules.hpp"

#include <algorithm>
#include <optional>

#include "GeneratorText.hpp"

namespace quortts_g2p_data {
namespace {

// A phone's stress digit, or -1 for a consonant.
int stressOf(const std::string& phone) {
    const char last = phone.empty() ? '\0' : phone.back();
    return last >= '0' && last <= '2' ? last - '0' : -1;
}

std::string_view nameOf(const std::string& phone) {
    return stressOf(phone) < 0 ? std::string_view(phone) : std::string_view(phone).substr(0, phone.size() - 1);
}

void setStress(std::string& phone, int stress) { phone.back() = static_cast<char>('0' + stress); }

std::vector<std::string> phonesOf(std::string_view arpabet) {
    const std::vector<std::string_view> fields = fieldsOf(arpabet);
    return {fields.begin(), fields.end()};
}

// The stress each letter's name gives the phones of a word read letter by letter: for every
// phone of the names, the stress of the name's vowel (1 for a letter's stressed vowel, -1 for
// a consonant), and where each letter's stressed vowel lies.
struct LetterStress {
    std::vector<int> stress;
    std::vector<std::size_t> stressedVowels;
};

// Where the names of `letters` lie in `phones` from the start, stress aside; nothing when the
// phones are not those names.
std::optional<LetterStress> lettersMatch(std::string_view letters, const std::vector<std::string>& phones,
                                         const StressTables& tables) {
    LetterStress match;
    for (const char letter : letters) {
        const auto name = tables.letterNames.find(letter);
        if (name == tables.letterNames.end()) return std::nullopt;
        bool stressed = false;
        for (const std::string& phone : name->second) {
            const std::size_t at = match.stress.size();
            if (at >= phones.size() || nameOf(phones[at]) != nameOf(phone)) return std::nullopt;
            match.stress.push_back(stressOf(phone));
            if (!stressed && stressOf(phone) == 1) {
                match.stressedVowels.push_back(at);
                stressed = true;
            }
        }
    }
    return match;
}

// The stress of `word` read letter by letter ("fbi", "vs"), with a plural or possessive "s"
// after the letters ("fbi's", "atms"); nothing for any other word.
std::optional<LetterStress> initialismLetters(std::string_view word, const std::vector<std::string>& phones,
                                              const StressTables& tables) {
    std::string letters;
    for (const char c : word) {
        if (c >= 'a' && c <= 'z') letters += c;
    }
    const auto apostrophes = static_cast<std::size_t>(std::count(word.begin(), word.end(), '\''));
    if (letters.size() < 2 || letters.size() + apostrophes != word.size()) return std::nullopt;
    if (auto whole = lettersMatch(letters, phones, tables); whole && whole->stress.size() == phones.size()) return whole;
    if (letters.size() > 2 && letters.back() == 's') {
        auto stem = lettersMatch(std::string_view(letters).substr(0, letters.size() - 1), phones, tables);
        if (stem && stem->stress.size() + 1 == phones.size() && (phones.back() == "Z" || phones.back() == "S")) {
            return stem;
        }
    }
    return std::nullopt;
}

// The word without a plural or possessive ending: "companies" -> "companie", "company's" ->
// "company", "studied" -> "studie".
std::string_view stemOf(std::string_view word) {
    for (const std::string_view ending : {std::string_view("'s"), std::string_view("s'"), std::string_view("'")}) {
        if (word.ends_with(ending)) return word.substr(0, word.size() - ending.size());
    }
    if (word.ends_with("ies") || word.ends_with("ied") || word.ends_with("eys") || word.ends_with("ys")) {
        return word.substr(0, word.size() - 1);
    }
    return word;
}

bool hasSpokenStressedEnding(std::string_view word) {
    std::string_view stem = stemOf(word);
    if (stem == word && stem.ends_with('s')) stem.remove_suffix(1);  // "adoptees", "careers"
    return stem.ends_with("ee") || stem.ends_with("eer") || stem.ends_with("ese");
}

bool hasYEnding(std::string_view word) {
    const std::string_view stem = stemOf(word);
    return stem.ends_with("y") || stem.ends_with("ie") || stem.ends_with("ey");
}

bool isReduced(const std::string& phone) {
    return phone == "AH0" || phone == "IH0" || phone == "ER0" || phone == "UH0";
}

// The phones of a plural, possessive or past ending after the last vowel, or nothing after it.
bool onlyEndingAfter(const std::vector<std::string>& phones, std::size_t last, std::string_view endings) {
    if (last + 1 == phones.size()) return true;
    if (last + 2 != phones.size()) return false;
    const std::string& ending = phones[last + 1];
    return ending.size() == 1 && endings.find(ending[0]) != std::string_view::npos;
}

// Whether the [i] that ends the reading of `word` is spelled with a final -e after a consonant
// or a final -i, in the word itself or in the singular of its plural: "apostrophe",
// "antigone's", "origami", "hawaii", "wikis" (the singular "wiki" ends in [i]), but not
// "analyses" (no singular in [i]), "employee" or a letter after a hyphen ("wall-e").
bool hasFinalEOrI(std::string_view word, bool ending, const StressTables& tables) {
    std::string_view stem = word;
    if (ending) {
        if (word.ends_with("'s")) {
            stem.remove_suffix(2);
        } else if (word.ends_with("s'") || word.ends_with('s')) {
            stem.remove_suffix(word.ends_with('s') ? 1 : 2);
            if (!tables.endingInI.contains(std::string(stem))) return false;
        } else {
            return false;
        }
    }
    if (stem.size() < 2 || stem[stem.size() - 2] == '-') return false;
    if (stem.back() == 'i') return true;
    return stem.back() == 'e' && std::string_view("aeiou-'").find(stem[stem.size() - 2]) == std::string_view::npos;
}

// The spelling ends in -ory, with a plural or possessive ending after it ("inventory",
// "inventories", "inventory's").
bool hasOryEnding(std::string_view word) {
    const std::string_view stem = stemOf(word);  // "inventorie" of "inventories"
    return stem.ends_with("ory") || stem.ends_with("orie");
}

std::vector<std::size_t> vowelsOf(const std::vector<std::string>& phones) {
    std::vector<std::size_t> vowels;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        if (stressOf(phones[i]) >= 0) vowels.push_back(i);
    }
    return vowels;
}

std::string joined(const std::vector<std::string>& phones) {
    std::string text;
    for (const std::string& phone : phones) {
        if (!text.empty()) text += ' ';
        text += phone;
    }
    return text;
}

// One primary stress: the last letter's of an initialism, else by the rules of the header.
void settlePrimary(std::string_view word, std::vector<std::string>& phones, const std::vector<std::size_t>& vowels,
                   const std::optional<LetterStress>& letters, const StressTables& tables) {
    if (letters && !letters->stressedVowels.empty()) {
        // Each letter as its name is said, the last one with the primary stress.
        for (std::size_t i = 0; i < letters->stress.size(); ++i) {
            if (letters->stress[i] >= 0) setStress(phones[i], letters->stress[i] == 1 ? 2 : letters->stress[i]);
        }
        setStress(phones[letters->stressedVowels.back()], 1);
        return;
    }
    std::vector<std::size_t> primaries;
    std::vector<std::size_t> secondaries;
    for (const std::size_t i : vowels) {
        if (stressOf(phones[i]) == 1) primaries.push_back(i);
        if (stressOf(phones[i]) == 2) secondaries.push_back(i);
    }
    if (primaries.size() > 1) {
        const std::size_t keep =
            hasSpokenStressedEnding(word) || tables.keepsLastPrimary(word) ? primaries.back() : primaries.front();
        for (const std::size_t index : primaries) {
            if (index != keep) setStress(phones[index], 2);
        }
    } else if (primaries.empty() && !vowels.empty()) {
        std::size_t chosen = vowels.front();
        if (!secondaries.empty()) {
            chosen = secondaries.back();
        } else if (const auto full = std::find_if(vowels.begin(), vowels.end(),
                                                  [&](std::size_t i) { return !isReduced(phones[i]); });
                   full != vowels.end()) {
            chosen = *full;
        }
        setStress(phones[chosen], 1);
    }
}

// The spelling ends in -y, with a plural, possessive or past ending after it ("guaranty",
// "guaranties", "guarantied").
bool spelledWithY(std::string_view word) {
    for (const std::string_view ending : {std::string_view("'s"), std::string_view("s'"), std::string_view("'")}) {
        if (word.ends_with(ending)) word.remove_suffix(ending.size());
    }
    return word.ends_with('y') || word.ends_with("ys") || word.ends_with("ies") || word.ends_with("ied");
}

// The primary of a final -y, or of -ory, moves to the last stressed syllable before it (before
// the unstressed one that -ory follows): a suffix never takes the primary from its stem
// ("guaranty" ˈɡɛɹənti, "inventory" ˈɪnvəntˌɔːɹi; "Vanstory" stays). The American -ary is
// stressed alike, but the dictionary has no -ary word with the primary on it; the one word
// that looks so is a compound name ("Francesmary").
void stressBeforeSuffix(std::string_view word, std::vector<std::string>& phones, const std::vector<std::size_t>& vowels) {
    if (vowels.size() < 2) return;
    const std::size_t last = vowels.back();
    const std::size_t beforeLast = vowels[vowels.size() - 2];
    std::size_t suffix = 0;  // its vowel, an index into `vowels`
    int suffixStress = 0;    // what the suffix keeps
    if (phones[last] == "IY1" && spelledWithY(word) && onlyEndingAfter(phones, last, "ZSD")) {
        suffix = vowels.size() - 1;
    } else if (vowels.size() >= 3 && stressOf(phones[beforeLast]) == 1 && beforeLast + 2 == last &&
               phones[beforeLast + 1] == "R" && nameOf(phones[last]) == "IY" && onlyEndingAfter(phones, last, "ZD") &&
               hasOryEnding(word)) {
        suffix = vowels.size() - 2;
        suffixStress = 2;
    } else {
        return;
    }
    // -ory follows an unstressed syllable ("invent-o-ry").
    if (suffixStress == 2 && stressOf(phones[vowels[suffix - 1]]) != 0) return;
    for (std::size_t v = suffix; v-- > 0;) {
        if (stressOf(phones[vowels[v]]) != 2) continue;
        setStress(phones[vowels[v]], 1);
        setStress(phones[vowels[suffix]], suffixStress);
        return;
    }
}

// A final [i] that the dictionary stresses where English does not: -y, -ie and -ey, and -e or
// -i spelled after a consonant (hasFinalEOrI), after the primary stress.
void unstressFinalI(std::string_view word, std::vector<std::string>& phones, const std::vector<std::size_t>& vowels,
                    const StressTables& tables) {
    if (vowels.size() < 2 || phones[vowels.back()] != "IY2") return;
    const std::size_t last = vowels.back();
    if (std::none_of(vowels.begin(), vowels.end() - 1, [&](std::size_t i) { return stressOf(phones[i]) == 1; })) return;
    const bool yEnding = hasYEnding(word) && onlyEndingAfter(phones, last, "ZSD");
    const bool eOrIEnding = onlyEndingAfter(phones, last, "ZS") && hasFinalEOrI(word, last + 1 < phones.size(), tables);
    if (yEnding || eOrIEnding) setStress(phones[last], 0);
}

}  // namespace

bool StressTables::keepsLastPrimary(std::string_view word) const {
    if (lastPrimary.contains(std::string(word))) return true;
    const auto begins = [word](const std::string& prefix) { return word.starts_with(prefix); };
    const auto ends = [word](const std::string& suffix) { return word.ends_with(suffix); };
    return std::any_of(lastPrimaryPrefixes.begin(), lastPrimaryPrefixes.end(), begins) ||
           std::any_of(lastPrimarySuffixes.begin(), lastPrimarySuffixes.end(), ends);
}

std::string settledStress(std::string_view word, std::string_view arpabet, const StressTables& tables) {
    std::vector<std::string> phones = phonesOf(arpabet);
    const std::vector<std::size_t> vowels = vowelsOf(phones);
    const std::optional<LetterStress> letters = initialismLetters(word, phones, tables);
    settlePrimary(word, phones, vowels, letters, tables);
    if (!letters) {
        stressBeforeSuffix(word, phones, vowels);
        unstressFinalI(word, phones, vowels, tables);
    }
    return joined(phones);
}

bool endsInI(std::string_view arpabet) {
    const std::size_t start = arpabet.find_last_not_of(' ');
    return start != std::string_view::npos && start >= 2 && arpabet.substr(start - 2, 2) == "IY" &&
           (start < 3 || arpabet[start - 3] == ' ');
}

std::map<std::string, std::size_t> particleVerbForms(const std::function<bool(const std::string&)>& known,
                                                     const std::map<std::string, std::size_t>& particles,
                                                     const std::vector<StrongVerb>& verbs) {
    std::map<std::string, std::size_t> forms;
    for (const auto& [particle, vowels] : particles) {
        for (const StrongVerb& verb : verbs) {
            // The past proves a verb only where it is no other word ("upbeat").
            if (verb.past == verb.base || !known(particle + verb.base) || !known(particle + verb.past)) continue;
            const std::string& base = verb.base;
            std::vector<std::string> written{base, base + "s", base + "es", base + "ing", verb.past, verb.participle};
            if (base.ends_with('e')) written.push_back(base.substr(0, base.size() - 1) + "ing");  // "taking"
            written.push_back(base + base.back() + "ing");                                      // "running"
            for (const std::string& form : written) {
                if (known(particle + form)) forms.emplace(particle + form, vowels);
            }
        }
    }
    return forms;
}

std::string stressedOnTheVerb(std::string_view arpabet, std::size_t particleVowels) {
    std::vector<std::string> phones = phonesOf(arpabet);
    const std::vector<std::size_t> vowels = vowelsOf(phones);
    if (vowels.size() <= particleVowels || stressOf(phones[vowels[particleVowels]]) == 1) return std::string(arpabet);
    for (std::size_t v = 0; v < vowels.size(); ++v) {
        if (stressOf(phones[vowels[v]]) == 1) setStress(phones[vowels[v]], 2);
    }
    setStress(phones[vowels[particleVowels]], 1);
    return joined(phones);
}

}  // namespace quortts_g2p_data
