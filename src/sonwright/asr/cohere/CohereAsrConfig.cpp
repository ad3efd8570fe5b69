/*
 * Answers the per-language questions from one constant table: lookups by enum index it directly,
 * the lookup by code scans it, and the decoder prompt is built around the token id found there.
 */
#include "sonwright/asr/cohere/CohereAsrConfig.hpp"

namespace sonwright {

namespace {

struct LanguageEntry {
    CohereAsrConfig::Language language;
    std::string_view code;
    std::string_view name;
    std::int64_t tokenId;
};

using L = CohereAsrConfig::Language;

// In the order of the cases.
constexpr std::array<LanguageEntry, 14> languages{{
    {L::english, "en", "English", 62},
    {L::french, "fr", "French", 69},
    {L::german, "de", "German", 76},
    {L::spanish, "es", "Spanish", 169},
    {L::italian, "it", "Italian", 97},
    {L::portuguese, "pt", "Portuguese", 149},
    {L::dutch, "nl", "Dutch", 60},
    {L::polish, "pl", "Polish", 148},
    {L::greek, "el", "Greek", 77},
    {L::arabic, "ar", "Arabic", 28},
    {L::japanese, "ja", "Japanese", 98},
    {L::chinese, "zh", "Chinese", 50},
    {L::vietnamese, "vi", "Vietnamese", 194},
    {L::korean, "ko", "Korean", 110},
}};

// The enum's numeric value is the index, so the rows must stay in the order of the cases; a row
// out of place would quietly give another language's code, name and id.
const LanguageEntry& entry(L language) { return languages[static_cast<std::size_t>(language)]; }

}  // namespace

std::string_view CohereAsrConfig::rawValue(Language language) { return entry(language).code; }

std::optional<CohereAsrConfig::Language> CohereAsrConfig::languageFromRawValue(std::string_view code) {
    for (const auto& candidate : languages) {
        if (candidate.code == code) return candidate.language;
    }
    return std::nullopt;
}

std::string_view CohereAsrConfig::englishName(Language language) { return entry(language).name; }

std::int64_t CohereAsrConfig::tokenId(Language language) { return entry(language).tokenId; }

std::vector<std::int64_t> CohereAsrConfig::promptSequence(Language language) {
    const std::int64_t id = tokenId(language);
    using T = SpecialTokens;
    // The id goes in twice, at indices 4 and 5: German gives 13764, 7, 4, 16, 76, 76, 5, 9, 11,
    // 13. The order matters, as the decoder is fed one id per position.
    return {T::wordBoundary, T::startOfContext, T::startToken, T::emoUndefined, id, id,
            T::pnc,          T::noitn,          T::notimestamp, T::nodiarize};
}

}  // namespace sonwright
