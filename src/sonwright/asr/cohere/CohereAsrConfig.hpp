#pragma once
// The fixed numbers of the Cohere recogniser: audio limits, model dimensions, the front end's
// values, special token ids and the fourteen languages with their decoder prompts.
//
//     auto language = CohereAsrConfig::languageFromRawValue("de");      // german
//     auto prompt = CohereAsrConfig::promptSequence(*language);          // ten token ids
//
// Constant data; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sonwright {

struct CohereAsrConfig {
    CohereAsrConfig() = delete;

    static constexpr std::int64_t sampleRate = 16'000;
    static constexpr float maxAudioSeconds = 35.0f;
    static constexpr std::int64_t maxSamples = 560'000;
    static constexpr float chunkOverlapSeconds = 5.0f;
    static constexpr float chunkHopSeconds() { return maxAudioSeconds - chunkOverlapSeconds; }
    static constexpr std::int64_t vocabSize = 16'384;
    static constexpr std::int64_t encoderHiddenSize = 1'280;
    static constexpr std::int64_t decoderHiddenSize = 1'024;
    static constexpr std::int64_t numEncoderLayers = 48;
    static constexpr std::int64_t numDecoderLayers = 8;
    static constexpr std::int64_t numDecoderHeads = 8;
    static constexpr std::int64_t headDim = 128;
    static constexpr std::int64_t maxSeqLen = 108;
    static constexpr std::int64_t numMelBins = 128;

    // The front end's model values.
    struct MelSpec {
        MelSpec() = delete;
        static constexpr std::int64_t nFFT = 512;
        static constexpr std::int64_t hopLength = 160;
        static constexpr std::int64_t nMels = 128;
        static constexpr float fMin = 0.0f;
        static constexpr float fMax = 8'000.0f;
        static constexpr float preemphasis = 0.97f;
    };

    // Token ids of the 16,384-entry vocabulary.
    struct SpecialTokens {
        SpecialTokens() = delete;
        static constexpr std::int64_t unkToken = 0;
        static constexpr std::int64_t noSpeechToken = 1;
        static constexpr std::int64_t padToken = 2;
        static constexpr std::int64_t eosToken = 3;
        static constexpr std::int64_t startToken = 4;
        static constexpr std::int64_t startOfContext = 7;
        static constexpr std::int64_t emoUndefined = 16;
        static constexpr std::int64_t pnc = 5;
        static constexpr std::int64_t noitn = 9;
        static constexpr std::int64_t notimestamp = 11;
        static constexpr std::int64_t nodiarize = 13;
        static constexpr std::int64_t wordBoundary = 13'764;
    };

    enum class Language {
        english,
        french,
        german,
        spanish,
        italian,
        portuguese,
        dutch,
        polish,
        greek,
        arabic,
        japanese,
        chinese,
        vietnamese,
        korean,
    };

    static constexpr std::array<Language, 14> allLanguages{
        Language::english, Language::french,  Language::german, Language::spanish,  Language::italian,
        Language::portuguese, Language::dutch, Language::polish, Language::greek, Language::arabic,
        Language::japanese, Language::chinese, Language::vietnamese, Language::korean};

    // The lower-case two-letter code: "en", "fr", …
    static std::string_view rawValue(Language language);
    // The language of exactly that code; nothing for any other text (upper case included).
    static std::optional<Language> languageFromRawValue(std::string_view code);
    // "English", "French", …
    static std::string_view englishName(Language language);
    // The language's token id: 62 for English, …
    static std::int64_t tokenId(Language language);
    // The decoder prompt: 13764, 7, 4, 16, tokenId, tokenId, 5, 9, 11, 13.
    static std::vector<std::int64_t> promptSequence(Language language);
};

}  // namespace sonwright
