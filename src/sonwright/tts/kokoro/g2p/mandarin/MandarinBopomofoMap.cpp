#include "sonwright/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.hpp"

#include <array>
#include <unordered_map>

namespace sonwright {

namespace {

struct Entry {
    std::string_view pinyin;
    std::string_view symbol;
};

// Two-letter initials first, so that the first prefix found is the longest.
constexpr std::array<Entry, 21> initials = {{
    {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"},
    {"d", "ㄉ"},  {"t", "ㄊ"},  {"n", "ㄋ"},  {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"},
    {"j", "ㄐ"},  {"q", "ㄑ"},  {"x", "ㄒ"},  {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
}};

// "v" is ü, "ii" the vowel after z, c, s and "iii" the vowel after zh, ch, sh, r. The Chinese
// characters are vocabulary symbols standing for their whole final.
const std::unordered_map<std::string_view, std::string_view>& finalMap() {
    static const std::unordered_map<std::string_view, std::string_view> map = {
        {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},   {"ao", "ㄠ"},
        {"ou", "ㄡ"},  {"an", "ㄢ"},   {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},   {"i", "ㄧ"},
        {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},  {"ve", "月"},   {"ia", "压"},   {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},   {"van", "元"},  {"vn", "云"},   {"ing", "应"},  {"iong", "用"},
        {"iou", "又"}, {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},  {"uan", "万"},  {"uang", "王"}, {"uei", "为"},
        {"uen", "文"}, {"ueng", "瓮"}, {"uo", "我"},
    };
    return map;
}

// Syllables without an initial, spelled with y or w, as the finals they stand for.
const std::unordered_map<std::string_view, std::string_view>& zeroInitialSpellings() {
    static const std::unordered_map<std::string_view, std::string_view> map = {
        {"yi", "i"},     {"ya", "ia"},   {"ye", "ie"},   {"yao", "iao"}, {"you", "iou"}, {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},  {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"}, {"wei", "uei"}, {"wan", "uan"}, {"wen", "uen"}, {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},   {"yue", "ve"},  {"yuan", "van"}, {"yun", "vn"},
    };
    return map;
}

std::string_view normalizePinyinForLookup(std::string_view base) {
    const auto& spellings = zeroInitialSpellings();
    const auto found = spellings.find(base);
    return found == spellings.end() ? base : found->second;
}

// zi, ci, si and zhi, chi, shi, ri have vowels of their own.
void sibilantIFix(std::string_view initial, std::string& final) {
    if (final != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") {
        final = "ii";
    } else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") {
        final = "iii";
    }
}

}  // namespace

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const std::string_view base = normalizePinyinForLookup(syllable);

    const Entry* initial = nullptr;
    for (const Entry& entry : initials) {
        if (base.starts_with(entry.pinyin)) {
            initial = &entry;
            break;
        }
    }
    std::string final(initial ? base.substr(initial->pinyin.size()) : base);
    if (initial) {
        sibilantIFix(initial->pinyin, final);
        // After j, q and x a written u is ü.
        if ((initial->pinyin == "j" || initial->pinyin == "q" || initial->pinyin == "x") && final.starts_with('u')) {
            final[0] = 'v';
        }
        // The contracted spellings of uei, uen and iou.
        if (final == "ui") {
            final = "uei";
        } else if (final == "un") {
            final = "uen";
        } else if (final == "iu") {
            final = "iou";
        }
    }

    std::string result;
    if (initial) result += initial->symbol;
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        if (found == finalMap().end()) return std::nullopt;
        result += found->second;
    }
    if (erhua) result += "ㄦ";
    if (tone >= 1 && tone <= 5) result += static_cast<char>('0' + tone);
    if (result.empty()) return std::nullopt;
    return result;
}

const std::unordered_set<std::string>& MandarinBopomofoMap::symbols() {
    static const std::unordered_set<std::string> all = [] {
        std::unordered_set<std::string> set;
        for (const auto& entry : initials) set.emplace(entry.symbol);
        for (const auto& [pinyin, symbol] : finalMap()) set.emplace(symbol);
        return set;
    }();
    return all;
}

const std::unordered_set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::unordered_set<std::string> punctuation = {
        ";", ":", ",", ".", "!", "?", "/", "—", "…", "\"", "(", ")", "“", "”", " ",
    };
    return punctuation;
}

}  // namespace sonwright
