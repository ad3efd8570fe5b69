// The geometry read from "metadata.json" with its per-key fallbacks, the refusal of geometries
// the engine cannot run, and the published chunk sizes.
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/parakeet/streaming/nemotron/NemotronChunkSize.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

class NemotronStreamingConfigTest : public ::testing::Test {
protected:
    // Reading and validating are separate steps: this returns a geometry even when the engine
    // could not run it, and the caller has to call validate() itself.
    NemotronStreamingConfig read(const std::string& json) {
        return NemotronStreamingConfig::fromMetadataFile(directory_.writeFile("metadata.json", json));
    }

    testsupport::TemporaryDirectory directory_;
};

TEST_F(NemotronStreamingConfigTest, DefaultsDescribeThe2240MillisecondModel) {
    const NemotronStreamingConfig config;
    // The numbers hang together: 224 new frames plus 9 carried ones make 233, and 224 frames of
    // 160 samples make 35,840 samples.
    EXPECT_EQ(config.chunkMelFrames, 224);
    EXPECT_EQ(config.chunkMs, 2240);
    EXPECT_EQ(config.totalMelFrames, 233);
    EXPECT_EQ(config.chunkSamples(), 35'840);
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_NO_THROW(config.validate());
}

TEST_F(NemotronStreamingConfigTest, EachKeyFallsBackOnItsOwn) {
    // A file without frame keys describes the 1,120 ms model; everything else keeps the
    // member defaults.
    NemotronStreamingConfig expected560;
    // The frame counts are not derived from chunk_ms. With that key alone the length reads 560
    // while the frames stay at 112, and 112 + 9 = 121 in total.
    expected560.chunkMs = 560;
    expected560.chunkMelFrames = 112;
    expected560.totalMelFrames = 121;
    EXPECT_EQ(read(R"({"chunk_ms": 560})"), expected560);
    // 112 * 160 = 17,920, half of what a default-constructed configuration gives. An empty object
    // and a configuration without a file are thus different geometries.
    EXPECT_EQ(read("{}").chunkSamples(), 17'920);

    const auto fallback = [] {
        NemotronStreamingConfig config;
        config.chunkMelFrames = 112;
        config.chunkMs = 1120;
        config.totalMelFrames = 121;
        return config;
    };
    // A value of the wrong type or range counts as absent, so each case below has to equal the
    // result of an empty object, without an exception.
    const NemotronStreamingConfig base = fallback();
    const std::vector<std::pair<std::string, NemotronStreamingConfig>> cases{
        {R"({"sample_rate": "16000"})", base},                              // text
        {R"({"cache_time_shape": [1, 24, 1024, 8.5]})", base},              // a fraction in a list
        {R"({"cache_time_shape": "1, 24"})", base},                         // not a list
        {R"({"mel_features": 80.5})", base},                                // a fraction
        {R"({"mel_features": null, "blank_idx": true, "other": 3})", base}, // null, a boolean, unknown keys
        {R"({"decoder_hidden": 1e30})", base},                              // past 64 bits
        {R"({"decoder_hidden": 18446744073709551615})", base},             // past 64 bits, unsigned
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(read(json), expected) << json;

    // 80.0 and the 8.0 inside the list are whole numbers and are taken, in contrast to 80.5 and
    // 8.5 above. One unusable element discards its whole list, not just that element.
    auto integral = base;
    integral.melFeatures = 80;
    integral.cacheTimeShape = {1, 2, 8, 4};
    EXPECT_EQ(read(R"({"mel_features": 80.0, "cache_time_shape": [1, 2, 8.0, 4]})"), integral)
        << "integer-valued numbers count whatever their spelling";
}

TEST_F(NemotronStreamingConfigTest, AFileThatIsNoJsonObjectIsRefused) {
    // The failures in this test share one error kind, so the text is what tells a wrong top level,
    // broken JSON, an absent file and a folder apart.
    EXPECT_THAT([&] { read("[1, 2]"); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("Invalid metadata.json format"))));
    EXPECT_THAT([&] { read("{\"chunk_ms\": "); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("metadata.json is not JSON"))));
    EXPECT_THAT([&] { NemotronStreamingConfig::fromMetadataFile(directory_ / "missing.json"); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("missing.json"))));
    EXPECT_THAT([&] { NemotronStreamingConfig::fromMetadataFile(directory_.path()); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr("not a readable file"))));
}

TEST_F(NemotronStreamingConfigTest, GeometriesTheEngineCannotRunAreRefusedNamingTheKey) {
    struct Case {
        std::string json;
        std::string named;
    };
    // Sizes are checked as products too. 4611686018427387904 * 4 is 2^64, which wraps to 0 in 64
    // bits, so a plain multiplication would take that shape for a tiny one. The last case pairs
    // 100,000 bands with 100,000 frames, 10^10 values for one mel input, and is reported under
    // total_mel_frames.
    const std::vector<Case> cases{
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames 0"},
        {R"({"chunk_mel_frames": -5})", "chunk_mel_frames -5"},
        {R"({"mel_features": 0})", "mel_features 0"},
        {R"({"total_mel_frames": 5})", "total_mel_frames 5"},  // below the 9 carried frames
        {R"({"pre_encode_cache": -1})", "pre_encode_cache -1"},
        {R"({"decoder_hidden": 0})", "decoder_hidden 0"},
        {R"({"decoder_layers": -2})", "decoder_layers -2"},
        {R"({"blank_idx": 4294967296})", "blank_idx 4294967296"},
        {R"({"blank_idx": -1})", "blank_idx -1"},
        {R"({"cache_channel_shape": [1, 1000000, 1000000, 1]})", "cache_channel_shape [1, 1000000, 1000000, 1]"},
        {R"({"cache_channel_shape": [4611686018427387904, 4, 1, 1]})", "cache_channel_shape"},  // overflows 64 bits
        {R"({"cache_time_shape": [1, 0, 8]})", "cache_time_shape [1, 0, 8]"},
        {R"({"cache_time_shape": []})", "cache_time_shape []"},
        {R"({"chunk_mel_frames": 100000000000000000})", "chunk_mel_frames 100000000000000000"},
        {R"({"mel_features": 100000, "total_mel_frames": 100000})", "total_mel_frames 100000"},
    };
    for (const auto& c : cases) {
        // Reading happens outside the lambda, so the expected exception can come from validate()
        // alone. These values are well-formed integers and do not fall back.
        const auto config = read(c.json);
        EXPECT_THAT([&] { config.validate(); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed, WhatIs(HasSubstr(c.named))))
            << c.json;
    }
    // The smallest geometry allowed: nothing carried and one frame. It marks the lower limit next
    // to the refused 0 and -1 above.
    EXPECT_NO_THROW(read(R"({"pre_encode_cache": 0, "total_mel_frames": 1, "chunk_mel_frames": 1})").validate());
}

TEST_F(NemotronStreamingConfigTest, HostileFilesAreRefusedOrGiveAGeometryThatValidates) {
    // The JSON library makes an object of a braced list whose elements are pairs starting with a
    // string. The shapes start with numbers and therefore become arrays.
    const nlohmann::json valid = {{"sample_rate", 16000},      {"mel_features", 128},
                                  {"chunk_mel_frames", 224},   {"chunk_ms", 2240},
                                  {"total_mel_frames", 233},   {"blank_idx", 1024},
                                  {"cache_channel_shape", {1, 24, 70, 1024}},
                                  {"cache_time_shape", {1, 24, 1024, 8}}};
    // Both steps run in the lambda, so altered content may be refused by the reader or by the
    // validation, but in either case with an ASRError.
    testsupport::expectHostileJsonHandled(
        valid, [&](const std::string& contents) { read(contents).validate(); }, testsupport::errorOf<ASRError>());
}

TEST(NemotronChunkSizeTest, EachSizeNamesItsRepositoryAndFolder) {
    struct Case {
        NemotronChunkSize size;
        std::int64_t ms;
        Repo repo;
        std::string folder;
    };
    const std::vector<Case> cases{
        {NemotronChunkSize::ms2240, 2240, Repo::nemotronStreaming2240, "nemotron_coreml_2240ms"},
        {NemotronChunkSize::ms1120, 1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms"},
        {NemotronChunkSize::ms560, 560, Repo::nemotronStreaming560, "nemotron_coreml_560ms"},
    };
    // The loop indexes allCases by the rows of this table, so the lengths have to agree first. The
    // order, longest chunk first, is checked as well.
    ASSERT_EQ(NemotronChunkSizes::allCases.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(NemotronChunkSizes::allCases[i], c.size);
        EXPECT_EQ(NemotronChunkSizes::rawValue(c.size), c.ms);
        EXPECT_EQ(NemotronChunkSizes::fromRawValue(c.ms), c.size);
        EXPECT_EQ(NemotronChunkSizes::repo(c.size), c.repo);
        EXPECT_EQ(NemotronChunkSizes::subdirectory(c.size), c.folder);
    }
    // A length between the known sizes is not rounded to the nearest one, 1120; it gives nullopt.
    EXPECT_EQ(NemotronChunkSizes::fromRawValue(1000), std::nullopt);
}

}  // namespace
}  // namespace sonwright
