// Supertonic-3's error texts, configuration file, estimator variants, voices and voice-style
// files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = Supertonic3Error::Kind;
using testsupport::ThrowsKind;
using testing::HasSubstr;

TEST(Supertonic3ErrorTest, EveryCaseDescribesItself) {
    const std::vector<std::pair<Supertonic3Error, std::string>> cases = {
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("TextEncoder", "bad blob"), "Supertonic3 model appears corrupted: TextEncoder (bad blob)"},
        {Supertonic3Error::downloadFailed("offline"), "Supertonic3 download failed: offline"},
        {Supertonic3Error::unsupportedLanguage("xx"),
         "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, "
         "hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {Supertonic3Error::voiceStyleLoadFailed("/v/F1.json", "decode: x"), "Supertonic3 voice style load failed at /v/F1.json: decode: x"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {1, 50, 128}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]"},
        {Supertonic3Error::unicodeIndexerLoadFailed("missing"), "Supertonic3 unicode_indexer.json load failed: missing"},
        {Supertonic3Error::configLoadFailed("bad"), "Supertonic3 tts.json load failed: bad"},
        {Supertonic3Error::textTooLong(80, 70), "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
        {Supertonic3Error::inferenceFailed("vocoder", "no output"), "Supertonic3 vocoder inference failed: no output"},
        {Supertonic3Error::invalidTensorShape("style", "12800", "12"), "Supertonic3 style tensor shape mismatch: expected 12800, got 12"},
        {Supertonic3Error::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
}

TEST(Supertonic3ConfigTest, DecodesTheFourKeysAndRefusesAFileWithoutOne) {
    const nlohmann::json full = {{"ae", {{"sample_rate", 44100}, {"base_chunk_size", 512}, {"extra", true}}},
                                 {"ttl", {{"chunk_compress_factor", 6}, {"latent_dim", 24}}},
                                 {"other", 1}};
    EXPECT_EQ(Supertonic3Config::decode(full.dump()), Supertonic3Config::defaults);
    EXPECT_EQ(Supertonic3Config::decode(Supertonic3Config::defaults.encode()), Supertonic3Config::defaults);
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"ae", "sample_rate"}, {"ae", "base_chunk_size"}, {"ttl", "chunk_compress_factor"}, {"ttl", "latent_dim"}};
    for (const auto& [object, key] : keys) {
        auto missing = full;
        missing[object].erase(key);
        EXPECT_THAT([&] { Supertonic3Config::decode(missing.dump()); },
                    ThrowsKind<Supertonic3Error>(Kind::configLoadFailed, testsupport::ErrorProperty(&Supertonic3Error::subject, HasSubstr(key))));
    }
    auto notInteger = full;
    notInteger["ttl"]["latent_dim"] = "24";
    EXPECT_THAT([&] { Supertonic3Config::decode(notInteger.dump()); }, ThrowsKind<Supertonic3Error>(Kind::configLoadFailed));
    EXPECT_THAT([] { Supertonic3Config::decode("{"); }, ThrowsKind<Supertonic3Error>(Kind::configLoadFailed));
}

TEST(Supertonic3ConfigTest, EstimatorVariantsAndVoices) {
    using Q = Supertonic3Quantization;
    EXPECT_EQ(Supertonic3VectorEstimator::defaultEstimator.downloadVariant(), "ane-int4");
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Q::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(Supertonic3VectorEstimator::aneBucketed(Q::int8).downloadVariant(), "ane-int8");
    EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Q::int8), Supertonic3VectorEstimator::dynamic(Q::int8));
    EXPECT_NE(Supertonic3VectorEstimator::dynamic(Q::int8), Supertonic3VectorEstimator::aneBucketed(Q::int8));
    EXPECT_NE(Supertonic3VectorEstimator::dynamic(Q::int8), Supertonic3VectorEstimator::dynamic(Q::int4));
    EXPECT_EQ(supertonic3QuantizationFromRawValue("int6"), Q::int6);
    EXPECT_EQ(supertonic3QuantizationFromRawValue("INT6"), std::nullopt);

    EXPECT_EQ(Supertonic3Voice::fromName("m3"), Supertonic3Voice::m3);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("m3"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("F5"), Supertonic3Voice::f5);
    EXPECT_EQ(Supertonic3Voice::fromName("X9"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("X9"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::defaultVoice).fileName(), "voice_styles/M1.json");
}

// A style file with the given dims and `ttlValues` values for "style_ttl".
nlohmann::json styleJson(std::vector<std::int64_t> ttlDims, std::vector<std::int64_t> dpDims, std::size_t ttlValues) {
    const auto component = [](std::vector<std::int64_t> dims, std::size_t values) {
        std::vector<std::vector<std::vector<float>>> data(1);
        const std::size_t width = static_cast<std::size_t>(dims.back());
        for (std::size_t i = 0; i < values; i += width) {
            data[0].emplace_back(std::min(width, values - i), 0.5F);
        }
        return nlohmann::json{{"data", data}, {"dims", dims}, {"type", "float32"}};
    };
    return {{"style_ttl", component(std::move(ttlDims), ttlValues)}, {"style_dp", component(std::move(dpDims), 128)}};
}

TEST(Supertonic3VoiceStyleTest, LoadsStyleFilesAndReportsTheFirstWrongShape) {
    testsupport::TemporaryDirectory folder;
    const auto write = [&](const std::string& name, const std::string& text) {
        fs::create_directories((folder.path() / name).parent_path());
        std::ofstream(folder.path() / name) << text;
        return folder.path() / name;
    };
    auto extra = styleJson({1, 50, 256}, {1, 8, 16}, 12800);
    extra["unused"] = 1;
    extra["style_dp"]["type"] = "anything";
    const auto style = Supertonic3VoiceStyle::load(write("voice_styles/F3.json", extra.dump()));
    EXPECT_EQ(style.name, "F3");
    EXPECT_EQ(style.ttlValues.size(), 12800U);
    EXPECT_EQ(style.dpValues.size(), 128U);
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));

    // Too few values load; the synthesizer refuses them later.
    EXPECT_EQ(Supertonic3VoiceStyle::load(write("my-voice.json", styleJson({1, 50, 256}, {1, 8, 16}, 300).dump()))
                  .ttlValues.size(),
              300U);
    EXPECT_EQ(Supertonic3VoiceStyle::load(folder.path() / "my-voice.json").name, "my-voice");

    const auto bothWrong = write("both.json", styleJson({1, 50, 128}, {1, 8, 8}, 10).dump());
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(bothWrong); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleShapeMismatch,
                                             testsupport::WhatIs("Supertonic3 voice style style_ttl shape mismatch: expected "
                                                                 "[1, 50, 256], got [1, 50, 128]")));
    const auto dpWrong = write("dp.json", styleJson({1, 50, 256}, {1, 16, 8}, 10).dump());
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(dpWrong); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleShapeMismatch, testsupport::ErrorProperty(&Supertonic3Error::subject, "style_dp")));

    auto noType = styleJson({1, 50, 256}, {1, 8, 16}, 10);
    noType["style_ttl"].erase("type");
    const auto missingKey = write("missing.json", noType.dump());
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(missingKey); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleLoadFailed,
                                             testsupport::ErrorProperty(&Supertonic3Error::underlying, HasSubstr("decode: "))));
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(folder.path() / "absent.json"); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleLoadFailed,
                                             testsupport::ErrorProperty(&Supertonic3Error::subject, HasSubstr("absent.json"))));
}

}  // namespace
}  // namespace sonwright
