#include "ArpabetToIpa.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "GeneratorText.hpp"

namespace quortts_g2p_data {
namespace {

// One phone: its ARPAbet name in capitals and, for a vowel, its stress (0, 1 or 2; -1 for a
// consonant).
struct Phone {
    std::string name;
    int stress = -1;
    bool isVowel() const { return stress >= 0; }
};

struct VowelForms {
    std::string_view name;
    std::string_view stressed;
    std::string_view unstressed;
};

constexpr std::array<VowelForms, 15> kVowels{{
    {"AA", "ɑː", "ɑ"}, {"AE", "æ", "æ"},   {"AH", "ʌ", "ə"},   {"AO", "ɔː", "ɔ"}, {"AW", "aʊ", "aʊ"},
    {"AY", "aɪ", "aɪ"}, {"EH", "ɛ", "ɛ"},   {"ER", "ɜː", "ɚ"},  {"EY", "eɪ", "eɪ"}, {"IH", "ɪ", "ɪ"},
    {"IY", "iː", "i"},  {"OW", "oʊ", "oʊ"}, {"OY", "ɔɪ", "ɔɪ"}, {"UH", "ʊ", "ʊ"},  {"UW", "uː", "u"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kConsonants{{
    {"B", "b"},  {"CH", "tʃ"}, {"D", "d"}, {"DH", "ð"}, {"F", "f"},  {"G", "ɡ"},  {"HH", "h"}, {"JH", "dʒ"},
    {"K", "k"},  {"L", "l"},   {"M", "m"}, {"N", "n"},  {"NG", "ŋ"}, {"P", "p"},  {"R", "ɹ"}, {"S", "s"},
    {"SH", "ʃ"}, {"T", "t"},   {"TH", "θ"}, {"V", "v"}, {"W", "w"},  {"Y", "j"},  {"Z", "z"}, {"ZH", "ʒ"},
}};

constexpr std::array<std::string_view, 6> kSibilants{"S", "Z", "SH", "ZH", "CH", "JH"};

const VowelForms* vowelForms(std::string_view name) {
    const auto found = std::find_if(kVowels.begin(), kVowels.end(), [&](const VowelForms& v) { return v.name == name; });
    return found == kVowels.end() ? nullptr : &*found;
}

bool isConsonantName(std::string_view name) {
    return std::any_of(kConsonants.begin(), kConsonants.end(), [&](const auto& c) { return c.first == name; });
}

bool isVowelAt(const std::vector<Phone>& phones, std::size_t index) {
    return index < phones.size() && phones[index].isVowel();
}

bool isSchwaStop(const std::vector<Phone>& phones, std::size_t vowel) {
    // An unstressed AH followed by N that ends the word or comes before another consonant:
    // "button", "certainly" keep their stop.
    return phones[vowel].name == "AH" && phones[vowel].stress == 0 && vowel + 1 < phones.size() &&
           phones[vowel + 1].name == "N" && !isVowelAt(phones, vowel + 2);
}

// An unstressed vowel that is weak: reduced (ə ɚ ɪ), the [i] and [u] of "happy" and "into", or
// the final [oʊ] of "photo". Before the other unstressed vowels, full ones ("protest" pɹˈoʊtɛst,
// "vortex", the -ory of "conservatory"), a t stays a stop.
bool isWeakVowel(const Phone& vowel) {
    static constexpr std::array<std::string_view, 7> kWeak{"AH", "ER", "IH", "IY", "UW", "UH", "OW"};
    return vowel.stress == 0 && std::find(kWeak.begin(), kWeak.end(), vowel.name) != kWeak.end();
}

bool flaps(const std::vector<Phone>& phones, std::size_t t) {
    if (t == 0 || !isVowelAt(phones, t + 1) || !isWeakVowel(phones[t + 1])) return false;
    const bool afterVowel = phones[t - 1].isVowel() || (phones[t - 1].name == "R" && t >= 2 && phones[t - 2].isVowel());
    return afterVowel && !isSchwaStop(phones, t + 1);
}

// The unstressed vowel of a final -ed after T/D or -es after a sibilant.
bool isInflectionVowel(const std::vector<Phone>& phones, std::size_t vowel) {
    const std::string& name = phones[vowel].name;
    if (phones[vowel].stress != 0 || (name != "IH" && name != "AH")) return false;
    if (vowel == 0 || vowel + 2 != phones.size()) return false;
    const std::string& before = phones[vowel - 1].name;
    const std::string& ending = phones[vowel + 1].name;
    if (ending == "D") return before == "T" || before == "D";
    if (ending == "Z") return std::find(kSibilants.begin(), kSibilants.end(), before) != kSibilants.end();
    return false;
}

// The scalar that ends `text` before `end` (a byte offset), as a view.
std::string_view scalarBefore(std::string_view text, std::size_t end) {
    std::size_t start = end;
    while (start > 0) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    return text.substr(start, end - start);
}

bool isIpaVowelScalar(std::string_view scalar) {
    static constexpr std::array<std::string_view, 17> kVowelScalars{"a", "e", "i", "o", "u", "æ", "ɑ", "ɔ", "ə",
                                                                    "ɚ", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ᵻ", "ː"};
    return std::find(kVowelScalars.begin(), kVowelScalars.end(), scalar) != kVowelScalars.end();
}

// True for an ARPAbet vowel name (without a stress digit).
bool isVowelName(std::string_view name) { return vowelForms(name) != nullptr; }

// "HH AH0 L OW1" to phones.
std::vector<Phone> parseArpabet(std::string_view text) {
    std::vector<Phone> phones;
    for (std::string_view word : fieldsOf(text)) {
        const char last = word.back();
        if (last >= '0' && last <= '2') {
            const std::string_view name = word.substr(0, word.size() - 1);
            if (!isVowelName(name)) throw BadPronunciation("not a vowel: " + std::string(word));
            phones.push_back({std::string(name), last - '0'});
        } else if (isConsonantName(word)) {
            phones.push_back({std::string(word), -1});
        } else {
            throw BadPronunciation(isVowelName(word) ? "vowel without stress: " + std::string(word)
                                                     : "unknown phone: " + std::string(word));
        }
    }
    return phones;
}

// One word's IPA reading, by the table and rules of the header.
std::string toIpa(const std::vector<Phone>& phones) {
    std::string ipa;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const Phone& phone = phones[i];
        if (!phone.isVowel()) {
            if (phone.name == "T" && flaps(phones, i)) {
                ipa += "ɾ";
                continue;
            }
            const auto consonant = std::find_if(kConsonants.begin(), kConsonants.end(),
                                                [&](const auto& c) { return c.first == phone.name; });
            if (consonant == kConsonants.end()) throw BadPronunciation("unknown phone: " + phone.name);
            ipa += consonant->second;
            continue;
        }
        const VowelForms* forms = vowelForms(phone.name);
        if (!forms) throw BadPronunciation("unknown vowel: " + phone.name);
        if (phone.stress == 1) ipa += "ˈ";
        if (phone.stress == 2) ipa += "ˌ";
        const bool beforeR = i + 1 < phones.size() && phones[i + 1].name == "R";
        if (beforeR && phone.name == "IY") {
            ipa += "ɪ";
        } else if (beforeR && phone.name == "UW") {
            ipa += "ʊ";
        } else if (isInflectionVowel(phones, i)) {
            ipa += "ᵻ";
        } else {
            ipa += phone.stress > 0 ? forms->stressed : forms->unstressed;
        }
    }
    return ipa;
}

}  // namespace

std::string arpabetToIpa(std::string_view text) { return toIpa(parseArpabet(text)); }

std::string flappedBeforeVowel(const std::string& ipa) {
    if (!ipa.ends_with('t')) return {};
    const std::size_t t = ipa.size() - 1;
    const std::string_view before = scalarBefore(ipa, t);
    bool afterVowel = isIpaVowelScalar(before);
    if (!afterVowel && before == "ɹ") afterVowel = isIpaVowelScalar(scalarBefore(ipa, t - before.size()));
    return afterVowel ? ipa.substr(0, t) + "ɾ" : std::string();
}

}  // namespace quortts_g2p_data
