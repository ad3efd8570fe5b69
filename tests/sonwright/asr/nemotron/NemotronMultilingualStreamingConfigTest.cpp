// The multilingual configuration read from "metadata.json" with its per-key fallbacks, the
// refusal of configurations the recogniser cannot run, and the prompt lookup by language.
#include "sonwright/asr/nemotron/NemotronMultilingualStreamingConfig.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/shared/ASRError.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Each test reads its configuration through a real file in a directory of its own, since the test
// framework builds a new fixture for each test.
class NemotronMultilingualStreamingConfigTest : public ::testing::Test {
protected:
    NemotronMultilingualStreamingConfig read(const std::string& json) {
        // The file name is the same on each call, so a test that loops over several texts replaces
        // the previous file before reading.
        return NemotronMultilingualStreamingConfig::fromMetadataFile(directory_.writeFile("metadata.json", json));
    }

    testsupport::TemporaryDirectory directory_;
};

TEST_F(NemotronMultilingualStreamingConfigTest, AnEmptyObjectGivesTheDefaults) {
    const NemotronMultilingualStreamingConfig defaults;
    // The comparison covers the whole configuration, so a fallback in the reader that drifted from
    // a member's initial value would fail here.
    EXPECT_EQ(read("{}"), defaults);
    EXPECT_EQ(defaults.chunkSamples(), 17'920);
    EXPECT_EQ(defaults.vocabSize, 13'087);
    // Token ids run from 0 to 13,086 and the blank comes right after them, which makes its index
    // equal to the vocabulary size.
    EXPECT_EQ(defaults.blankIdx, 13'087);
    EXPECT_EQ(defaults.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 56, 1024}));
    EXPECT_EQ(defaults.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
    EXPECT_TRUE(defaults.langTagTokenIds.empty());
    EXPECT_NO_THROW(defaults.validate());
}

TEST_F(NemotronMultilingualStreamingConfigTest, FallbacksDeriveFromEarlierKeysAndBadValuesFallBackAlone) {
    const NemotronMultilingualStreamingConfig base;
    // The change is applied to a copy of the defaults, so a case spells out just the members its
    // text should alter and the rest must stay as they were.
    const auto with = [&](auto change) {
        auto config = base;
        change(config);
        return config;
    };
    // A value of the wrong type is dropped on its own key. Lists and dictionaries fall back whole:
    // the 7.5 for "de" also discards the valid "en-US" entry, and 1e30 is too large for an integer
    // member.
    const std::vector<std::pair<std::string, NemotronMultilingualStreamingConfig>> cases{
        {R"({"chunk_mel_frames": 56})", with([](auto& c) {
             // The two missing keys are worked out from the chunk: 56 × 10 = 560 milliseconds and
             // 56 + 9 = 65 frames.
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
         })},
        // The total falls back to chunk + 9, not chunk + the carried frames.
        {R"({"pre_encode_cache": 16})", with([](auto& c) { c.preEncodeCache = 16; })},
        {R"({"vocab_size": 500})", with([](auto& c) { c.vocabSize = c.blankIdx = 500; })},
        {R"({"vocab_size": 500, "blank_idx": 0})", with([](auto& c) {
             // An explicit blank of 0 is kept and not mistaken for an absent key, which would have
             // given 500.
             c.vocabSize = 500;
             c.blankIdx = 0;
         })},
        {R"({"vocab_size": "500"})", base},
        {R"({"chunk_ms": "560"})", base},
        {R"({"cache_time_shape": [1, 24, 1024, 8.5]})", base},
        {R"({"cache_channel_shape": {"a": 1}})", base},
        {R"({"prompt_dictionary": {"en-US": 3, "de": 7.5}})", base},
        {R"({"prompt_dictionary": [3]})", base},
        {R"({"lang_tag_token_ids": [4, "5"]})", base},
        {R"({"decoder_hidden": 1e30, "other": 3})", base},
        // No range check in the reader: zero and negative values are kept.
        {R"({"chunk_mel_frames": 0, "decoder_layers": -2})", with([](auto& c) {
             // The derived values follow even from a zero chunk: 0 × 10 = 0 and 0 + 9 = 9.
             // Rejecting such a configuration is left to validate().
             c.chunkMelFrames = 0;
             c.chunkMs = 0;
             c.totalMelFrames = 9;
             c.decoderLayers = -2;
         })},
        {R"({"num_prompts": 4.0, "default_prompt_id": 2, "prompt_dictionary": {"en-US": 3, "de": 7},
            "lang_tag_token_ids": [9, 4, 9]})",
         with([](auto& c) {
             // The number 4.0 is accepted because it is whole, while the fractional 8.5 and 7.5
             // above are not.
             c.numPrompts = 4;
             c.defaultPromptId = 2;
             // A dictionary in the file replaces the default one, so the "auto" entry is gone. The
             // tag ids come out once each although 9 is listed twice.
             c.promptDictionary = {{"en-US", 3}, {"de", 7}};
             c.langTagTokenIds = {4, 9};
         })},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(read(json), expected) << json;
}

TEST_F(NemotronMultilingualStreamingConfigTest, FilesThatCannotBeReadAreRefused) {
    const auto processingFailed = [](const char* text) {
        return ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(text)));
    };
    // Valid JSON with a root other than an object gets a different message from text that cannot
    // be parsed.
    EXPECT_THAT([&] { read("[1, 2]"); }, processingFailed("Invalid multilingual metadata.json format"));
    EXPECT_THAT([&] { read(R"({"chunk_ms": )"); }, processingFailed("metadata.json is not JSON"));
    EXPECT_THAT([&] { NemotronMultilingualStreamingConfig::fromMetadataFile(directory_ / "missing.json"); },
                processingFailed("missing.json"));
    // Chunk sizes whose derived values would overflow are refused rather than wrapped.
    EXPECT_THAT([&] { read(R"({"chunk_mel_frames": 9223372036854775807})"); },
                processingFailed("chunk_mel_frames 9223372036854775807"));
}

TEST_F(NemotronMultilingualStreamingConfigTest, ValidateRefusesWhatWouldLoopOrOverflowNamingTheKey) {
    const NemotronMultilingualStreamingConfig base;
    using Change = void (*)(NemotronMultilingualStreamingConfig&);
    // Each change breaks one member of a valid configuration. The sizes 2^40 × 2^40 overflow a
    // 64-bit element count, and the blank and prompt ids lie outside the 32-bit integers:
    // 2147483648 is one above the largest.
    const std::vector<std::pair<Change, std::string>> cases{
        {[](auto& c) { c.chunkMelFrames = 0; }, "chunk_mel_frames 0"},
        {[](auto& c) { c.totalMelFrames = -1; }, "total_mel_frames -1"},
        {[](auto& c) { c.melFeatures = 0; }, "mel_features 0"},
        {[](auto& c) { c.decoderHidden = 0; }, "decoder_hidden 0"},
        {[](auto& c) { c.decoderLayers = 0; }, "decoder_layers 0"},
        {[](auto& c) { c.encoderDim = -4; }, "encoder_dim -4"},
        {[](auto& c) { c.totalMelFrames = 8; }, "total_mel_frames 8"},
        {[](auto& c) { c.cacheChannelShape = {1, 0, 56, 1024}; }, "cache_channel_shape"},
        {[](auto& c) { c.cacheTimeShape = {1, 1LL << 40, 1LL << 40, 8}; }, "cache_time_shape"},
        {[](auto& c) { c.blankIdx = 1LL << 32; }, "blank_idx 4294967296"},
        {[](auto& c) { c.defaultPromptId = 1LL << 31; }, "default_prompt_id 2147483648"},
        {[](auto& c) { c.promptDictionary["de"] = -(1LL << 33); }, "prompt_dictionary[\"de\"] -8589934592"},
    };
    for (const auto& [change, named] : cases) {
        // A fresh copy for each case keeps an earlier change from causing the refusal.
        auto config = base;
        change(config);
        // The message has to name the file and the offending key, for most cases with its value,
        // so that a broken model folder can be put right from the log.
        EXPECT_THAT([&] { config.validate(); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                         WhatIs(AllOf(HasSubstr("metadata.json"), HasSubstr(named)))))
            << named;
    }
}

TEST_F(NemotronMultilingualStreamingConfigTest, PromptLookupTriesTheCodeThenItsNormalisedForms) {
    NemotronMultilingualStreamingConfig config;
    // The default differs from each value in the dictionary, so a fallback cannot be taken for a
    // match.
    config.defaultPromptId = 101;
    config.promptDictionary = {{"en-US", 3}, {"de", 7}, {"pt", 9}, {"zh_CN", 11}};
    // The code is tried as given first, which is how "zh_CN" is found. Then separators and letter
    // case are evened out, so "en_us" reaches "en-US", and last the language part alone, so
    // "de-AT" reaches "de". An absent, empty or unknown code gives the default.
    const std::vector<std::pair<std::optional<std::string_view>, std::int64_t>> cases{
        {"en-US", 3}, {"en_us", 3}, {"EN-us", 3},  {"de-AT", 7}, {"DE", 7},          {"-de", 7},
        {"pt-BR", 9}, {"zh_CN", 11}, {"fr", 101}, {"", 101},    {std::nullopt, 101}, {"-", 101},
    };
    for (const auto& [language, expected] : cases) {
        EXPECT_EQ(config.promptId(language), expected) << (language ? std::string(*language) : "(absent)");
    }
}

}  // namespace
}  // namespace sonwright
