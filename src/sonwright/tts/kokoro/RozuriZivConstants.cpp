/*
 * Maps the Kokoro variants and stages to their names, repositories, default voices and bundle
 * files through two constant tables. The row overloads index a table by the enumerator's numeric
 * value, so table order and enum order must agree. The getters read one column of that row, and
 * the two parsers go the other way by scanning the enumerators and comparing the same raw names,
 * which keeps both directions in step. Voice lists are separate arrays, chosen by a switch in
 * knownVoices.
 */
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"

namespace sonwright {

// This list spans several name prefixes, and the voices of the Japanese, Spanish and French lists
// in the header appear here too. The size is fixed at 54: an extra name fails to compile, while a
// dropped one leaves an empty string_view at the end.
const std::array<std::string_view, 54> RozuriZivConstants::englishVoices{
    "af_alloy",   "af_aoede",   "af_bella",    "af_heart",    "af_jessica", "af_kore",      "af_nicole",
    "af_nova",    "af_river",   "af_sarah",    "af_sky",      "am_adam",    "am_echo",      "am_eric",
    "am_fenrir",  "am_liam",    "am_michael",  "am_onyx",     "am_puck",    "am_santa",     "bf_alice",
    "bf_emma",    "bf_isabella", "bf_lily",    "bm_daniel",   "bm_fable",   "bm_george",    "bm_lewis",
    "ef_dora",    "em_alex",    "em_santa",    "ff_siwis",    "hf_alpha",   "hf_beta",      "hm_omega",
    "hm_psi",     "if_sara",    "im_nicola",   "jf_alpha",    "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
    "jm_kumo",    "pf_dora",    "pm_alex",     "pm_santa",    "zf_xiaobei", "zf_xiaoni",    "zf_xiaoxiao",
    "zf_xiaoyi",  "zm_yunjian", "zm_yunxi",    "zm_yunxia",   "zm_yunyang",
};

// No name here is also in englishVoices. The zf_ and zm_ voices are numbered with gaps, so a valid
// name cannot be derived by counting.
const std::array<std::string_view, 103> RozuriZivConstants::mandarinVoices{
    "af_maple", "af_sol", "bf_vale", "zf_001", "zf_002", "zf_003", "zf_004", "zf_005", "zf_006", "zf_007",
    "zf_008",   "zf_017", "zf_018",  "zf_019", "zf_021", "zf_022", "zf_023", "zf_024", "zf_026", "zf_027",
    "zf_028",   "zf_032", "zf_036",  "zf_038", "zf_039", "zf_040", "zf_042", "zf_043", "zf_044", "zf_046",
    "zf_047",   "zf_048", "zf_049",  "zf_051", "zf_059", "zf_060", "zf_067", "zf_070", "zf_071", "zf_072",
    "zf_073",   "zf_074", "zf_075",  "zf_076", "zf_077", "zf_078", "zf_079", "zf_083", "zf_084", "zf_085",
    "zf_086",   "zf_087", "zf_088",  "zf_090", "zf_092", "zf_093", "zf_094", "zf_099", "zm_009", "zm_010",
    "zm_011",   "zm_012", "zm_013",  "zm_014", "zm_015", "zm_016", "zm_020", "zm_025", "zm_029", "zm_030",
    "zm_031",   "zm_033", "zm_034",  "zm_035", "zm_037", "zm_041", "zm_045", "zm_050", "zm_052", "zm_053",
    "zm_054",   "zm_055", "zm_056",  "zm_057", "zm_058", "zm_061", "zm_062", "zm_063", "zm_064", "zm_065",
    "zm_066",   "zm_068", "zm_069",  "zm_080", "zm_081", "zm_082", "zm_089", "zm_091", "zm_095", "zm_096",
    "zm_097",   "zm_098", "zm_100",
};

namespace {

struct VariantRow {
    std::string_view rawValue;
    Repo repo;
    std::string_view defaultVoice;
    bool useVoicesSubdir;
};

// Declaration order; the index of each row is the case's position.
constexpr std::array<VariantRow, 5> variantRows{{
    {"english", Repo::rozuriZiv, RozuriZivConstants::defaultVoice, false},
    {"mandarin", Repo::rozuriZivZh, RozuriZivConstants::defaultVoiceMandarin, true},
    {"japanese", Repo::rozuriZivJa, RozuriZivConstants::defaultVoiceJapanese, true},
    {"spanish", Repo::rozuriZiv, RozuriZivConstants::defaultVoiceSpanish, false},
    {"french", Repo::rozuriZiv, RozuriZivConstants::defaultVoiceFrench, false},
}};

struct StageRow {
    std::string_view rawValue;
    std::string_view bundleName;
};

// Rows follow the order of RozuriZivStage. noise has value 4 and so reads the fifth row,
// KokoroNoise_v2.mlmodelc; swapping two rows would pair stages with the wrong bundles without a
// compile error.
constexpr std::array<StageRow, 7> stageRows{{
    {"albert", "KokoroAlbert.mlmodelc"},
    {"postAlbert", "KokoroPostAlbert.mlmodelc"},
    {"alignment", "KokoroAlignment.mlmodelc"},
    {"prosody", "KokoroProsody.mlmodelc"},
    {"noise", "KokoroNoise_v2.mlmodelc"},
    {"vocoder", "KokoroVocoder.mlmodelc"},
    {"tail", "KokoroTail_v2.mlmodelc"},
}};

// There is no bounds check, so the variant must be one of the declared enumerators. japanese has
// value 2, which selects the row with Repo::rozuriZivJa, jf_alpha and true.
const VariantRow& row(RozuriZivVariant variant) { return variantRows[static_cast<std::size_t>(variant)]; }
const StageRow& row(RozuriZivStage stage) { return stageRows[static_cast<std::size_t>(stage)]; }

}  // namespace

std::string_view rawValue(RozuriZivVariant variant) { return row(variant).rawValue; }

std::optional<RozuriZivVariant> rozuriZivVariantFromRawValue(std::string_view text) {
    for (const auto variant : allRozuriZivVariants) {
        if (row(variant).rawValue == text) return variant;
    }
    return std::nullopt;
}

Repo repo(RozuriZivVariant variant) { return row(variant).repo; }

std::string_view defaultVoice(RozuriZivVariant variant) { return row(variant).defaultVoice; }

bool useVoicesSubdir(RozuriZivVariant variant) { return row(variant).useVoicesSubdir; }

// The span points into arrays with static storage, so it stays valid after the call and owns
// nothing.
std::span<const std::string_view> knownVoices(RozuriZivVariant variant) {
    switch (variant) {
        case RozuriZivVariant::english: return RozuriZivConstants::englishVoices;
        case RozuriZivVariant::mandarin: return RozuriZivConstants::mandarinVoices;
        case RozuriZivVariant::japanese: return RozuriZivConstants::japaneseVoices;
        case RozuriZivVariant::spanish: return RozuriZivConstants::spanishVoices;
        case RozuriZivVariant::french: return RozuriZivConstants::frenchVoices;
    }
    // Only a value outside the enumerators gets here, and it yields an empty list.
    return {};
}

std::string_view rawValue(RozuriZivStage stage) { return row(stage).rawValue; }

std::optional<RozuriZivStage> rozuriZivStageFromRawValue(std::string_view text) {
    for (const auto stage : allRozuriZivStages) {
        if (row(stage).rawValue == text) return stage;
    }
    return std::nullopt;
}

std::string_view bundleName(RozuriZivStage stage) { return row(stage).bundleName; }

}  // namespace sonwright
