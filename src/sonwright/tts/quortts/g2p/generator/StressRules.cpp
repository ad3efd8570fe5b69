#include "StressRules.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>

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
    std::istringstream stream{std::string(arpabet)};
    std::vector<std::string> phones;
    for (std::string phone; stream >> phone;) phones.push_back(phone);
    return phones;
}

// Where the names of `letters` lie in `phones` from `from`, stress aside: the index of the
// stressed vowel of the last letter's name, or nothing when the phones are not those names.
std::optional<std::size_t> lettersMatch(std::string_view letters, const std::vector<std::string>& phones,
                                        const StressTables& tables, std::size_t& end) {
    std::size_t at = 0;
    std::optional<std::size_t> lastVowel;
    for (const char letter : letters) {
        const auto name = tables.letterNames.find(letter);
        if (name == tables.letterNames.end()) return std::nullopt;
        std::optional<std::size_t> stressed;
        for (const std::string& phone : name->second) {
            if (at >= phones.size() || nameOf(phones[at]) != nameOf(phone)) return std::nullopt;
            if (!stressed && stressOf(phone) == 1) stressed = at;
            ++at;
        }
        lastVowel = stressed;
    }
    end = at;
    return lastVowel;
}

// The stressed vowel of the last letter when `word` is read letter by letter ("fbi", "vs"),
// with a plural or possessive "s" after the letters ("fbi's", "atms").
std::optional<std::size_t> initialismLastLetter(std::string_view word, const std::vector<std::string>& phones,
                                                const StressTables& tables) {
    std::string letters;
    for (const char c : word) {
        if (c >= 'a' && c <= 'z') letters += c;
    }
    const auto apostrophes = static_cast<std::size_t>(std::count(word.begin(), word.end(), '\''));
    if (letters.size() < 2 || letters.size() + apostrophes != word.size()) return std::nullopt;
    std::size_t end = 0;
    if (const auto whole = lettersMatch(letters, phones, tables, end); whole && end == phones.size()) return whole;
    if (letters.size() > 2 && letters.back() == 's') {
        const auto stem = lettersMatch(std::string_view(letters).substr(0, letters.size() - 1), phones, tables, end);
        if (stem && end + 1 == phones.size() && (phones[end] == "Z" || phones[end] == "S")) return stem;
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
    std::vector<std::size_t> primaries;
    std::vector<std::size_t> secondaries;
    std::vector<std::size_t> vowels;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const int stress = stressOf(phones[i]);
        if (stress >= 0) vowels.push_back(i);
        if (stress == 1) primaries.push_back(i);
        if (stress == 2) secondaries.push_back(i);
    }
    const std::optional<std::size_t> lastLetter = initialismLastLetter(word, phones, tables);

    if (primaries.size() > 1) {
        std::size_t keep = primaries.front();
        if (lastLetter && std::find(primaries.begin(), primaries.end(), *lastLetter) != primaries.end()) {
            keep = *lastLetter;
        } else if (hasSpokenStressedEnding(word) || tables.keepsLastPrimary(word)) {
            keep = primaries.back();
        }
        for (const std::size_t index : primaries) {
            if (index != keep) setStress(phones[index], 2);
        }
    } else if (primaries.empty() && !vowels.empty()) {
        std::size_t chosen = vowels.front();
        if (lastLetter) {
            chosen = *lastLetter;
        } else if (!secondaries.empty()) {
            chosen = secondaries.back();
        } else if (const auto full = std::find_if(vowels.begin(), vowels.end(),
                                                  [&](std::size_t i) { return !isReduced(phones[i]); });
                   full != vowels.end()) {
            chosen = *full;
        }
        setStress(phones[chosen], 1);
    }

    // A final -y read [i]: after it at most the consonant of an ending ("companies", "studied").
    if (hasYEnding(word) && !lastLetter && !vowels.empty()) {
        const std::size_t last = vowels.back();
        const bool ending = last + 1 == phones.size() ||
                            (last + 2 == phones.size() && (phones[last + 1] == "Z" || phones[last + 1] == "S" ||
                                                           phones[last + 1] == "D"));
        const bool stressedBefore = std::any_of(vowels.begin(), vowels.end() - 1,
                                                [&](std::size_t i) { return stressOf(phones[i]) == 1; });
        if (ending && phones[last] == "IY2" && stressedBefore) setStress(phones[last], 0);
    }

    std::string settled;
    for (const std::string& phone : phones) {
        if (!settled.empty()) settled += ' ';
        settled += phone;
    }
    return settled;
}

}  // namespace quortts_g2p_data
