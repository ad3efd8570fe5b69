#pragma once
// The vocabulary of the Kokoro family: the language variants (each tied to one hub repository
// and its voice layout), the seven model stages with their bundle names, and the constants
// every other Kokoro type reads (model limits, token ids, the voice-pack table shape, default
// voices, voice lists and the file names of the language front-end assets). Constant data;
// any thread.
//
//     auto variant = rozuriZivVariantFromRawValue("japanese");   // nullopt for "Japanese"
//     auto folder = folderName(repo(*variant));                  // "kokoro-82m-coreml/ANE-ja"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sonwright/download/Repo.hpp"

namespace sonwright {

// The language a Kokoro manager and its model store are built for. English, Spanish and
// French share one repository folder (stage models and vocabulary); Mandarin and Japanese
// have their own, with the voices in a "voices/" sub-folder.
enum class RozuriZivVariant { english, mandarin, japanese, spanish, french };

inline constexpr std::array<RozuriZivVariant, 5> allRozuriZivVariants{
    RozuriZivVariant::english, RozuriZivVariant::mandarin, RozuriZivVariant::japanese, RozuriZivVariant::spanish,
    RozuriZivVariant::french,
};

// "english", "mandarin", "japanese", "spanish", "french".
std::string_view rawValue(RozuriZivVariant variant);
// Exact, case-sensitive match of a raw value; nullopt for any other text.
std::optional<RozuriZivVariant> rozuriZivVariantFromRawValue(std::string_view text);
// Repo::rozuriZiv (english, spanish, french), Repo::rozuriZivZh, Repo::rozuriZivJa.
Repo repo(RozuriZivVariant variant);
// "af_heart", "zf_001", "jf_alpha", "ef_dora", "ff_siwis".
std::string_view defaultVoice(RozuriZivVariant variant);
// Whether the variant's voice files live in "voices/" of its repository folder.
bool useVoicesSubdir(RozuriZivVariant variant);
// The variant's voice list (a RozuriZivConstants list), in its published order.
std::span<const std::string_view> knownVoices(RozuriZivVariant variant);

// The seven compiled models of the acoustic model, in the order they run and are loaded.
enum class RozuriZivStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<RozuriZivStage, 7> allRozuriZivStages{
    RozuriZivStage::albert, RozuriZivStage::postAlbert, RozuriZivStage::alignment, RozuriZivStage::prosody,
    RozuriZivStage::noise,  RozuriZivStage::vocoder,    RozuriZivStage::tail,
};

// "albert", "postAlbert", …: the stage name errors carry.
std::string_view rawValue(RozuriZivStage stage);
// Exact, case-sensitive match ("Albert" is no stage).
std::optional<RozuriZivStage> rozuriZivStageFromRawValue(std::string_view text);
// "KokoroAlbert.mlmodelc", …, "KokoroTail_v2.mlmodelc".
std::string_view bundleName(RozuriZivStage stage);

struct RozuriZivConstants {
    RozuriZivConstants() = delete;

    // Model limits and shapes.
    static constexpr int sampleRate = 24000;
    static constexpr std::int32_t bosTokenId = 0;
    static constexpr std::int32_t eosTokenId = 0;
    static constexpr int maxPhonemeLength = 510;
    static constexpr int maxInputTokens = 512;  // the phoneme ids and the two boundary ids
    static constexpr int voicePackRows = 510;   // one style row per phoneme count
    static constexpr int voicePackCols = 256;
    static constexpr int maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;

    // Default voices.
    static constexpr std::string_view defaultVoice = "af_heart";
    static constexpr std::string_view defaultVoiceMandarin = "zf_001";
    static constexpr std::string_view defaultVoiceJapanese = "jf_alpha";
    static constexpr std::string_view defaultVoiceSpanish = "ef_dora";
    static constexpr std::string_view defaultVoiceFrench = "ff_siwis";

    // Voice lists, in the order the "Available:" list of a missing voice shows them.
    static const std::array<std::string_view, 54> englishVoices;
    static const std::array<std::string_view, 103> mandarinVoices;
    static constexpr std::array<std::string_view, 5> japaneseVoices{"jf_alpha", "jf_gongitsune", "jf_nezumi",
                                                                    "jf_tebukuro", "jm_kumo"};
    static constexpr std::array<std::string_view, 3> spanishVoices{"ef_dora", "em_alex", "em_santa"};
    static constexpr std::array<std::string_view, 1> frenchVoices{"ff_siwis"};

    // Language front-end assets. Each remote name equals its local one; the pairs let them differ.
    static constexpr std::string_view g2pSubdir = "g2p";
    static constexpr std::string_view g2pRemoteRepo = "Marrowfield/kokoro-82m-coreml";
    static constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr std::string_view g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    static constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view g2pwSubdir = "g2pw";
    static constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr std::string_view g2pwVocabFile = "vocab.txt";
    static constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
    static constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
    static constexpr std::string_view japaneseSystemDictionaryFile = "sys.dic";
    static constexpr std::string_view japaneseUnknownDictionaryFile = "unk.dic";
    static constexpr std::string_view japaneseCharCategoryFile = "char.bin";
    static constexpr std::string_view japaneseConnectionMatrixFile = "matrix.bin";
    static constexpr std::string_view japaneseWordListFile = "ja_words.txt";
    // The five Japanese files, in the order they are fetched.
    static constexpr std::array<std::string_view, 5> japaneseG2PFiles{
        japaneseSystemDictionaryFile, japaneseUnknownDictionaryFile, japaneseCharCategoryFile,
        japaneseConnectionMatrixFile, japaneseWordListFile};
    static constexpr std::string_view frenchLexiconCacheFile = "fr_lexicon_cache.json";
    static constexpr std::string_view spanishLexiconCacheFile = "es_lexicon_cache.json";
};

}  // namespace sonwright
