/*
 * Covers the model's configuration record from JSON text to a checked geometry. Decoding accepts
 * snake case and camel case keys, fails on missing or mistyped values and refuses excessive
 * nesting, while validate is a second step that rejects sizes the pipeline cannot use. Most tests
 * start from the valid record built by published, spoil one part of it and look at the error that
 * comes out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"
#include "support/HostileJson.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyLSEENDBundles.hpp"

namespace sonwright {
namespace {

using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyLSEENDBundles;
using testsupport::WhatIs;

// The published size with a 400-sample window and subsampling 8.
LSEENDMetadata published() {
    auto metadata = TinyLSEENDBundles::publishedSize();
    metadata.winLength = 400;
    metadata.subsampling = 8;
    return metadata;
}

TEST(LSEENDMetadataTest, SnakeAndCamelCaseConfigurationsDecodeToTheSameRecord) {
    const auto expected = published();
    const auto camel = LSEENDMetadata::decodeFromModel(TinyLSEENDBundles::configText(expected));
    const auto snake = LSEENDMetadata::decodeFromModel(TinyLSEENDBundles::configText(expected, true));
    EXPECT_EQ(camel, expected);
    EXPECT_EQ(snake, expected);
    // Makes sure that the helper really wrote snake case; otherwise the comparison above would
    // test the same text twice.
    EXPECT_THAT(TinyLSEENDBundles::configText(expected, true), HasSubstr("\"enc_n_layers\""));
}

TEST(LSEENDMetadataTest, EncodesTheFieldNamesInOrder) {
    // ordered_json keeps the order of insertion. A plain nlohmann::json sorts its keys and would
    // hide the order in which the fields are written.
    const nlohmann::ordered_json json = published();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("chunkSize", "frameDurationSeconds", "maxSpeakers", "sampleRate", "maxNspks",
                                           "hopLength", "winLength", "nMels", "contextSize", "subsampling", "convDelay",
                                           "nUnits", "nHeads", "encNLayers", "decNLayers", "convKernelSize"));
    EXPECT_EQ(nlohmann::json(json).get<LSEENDMetadata>(), published());
}

TEST(LSEENDMetadataTest, SnakeCaseKeysConvertWordByWord) {
    // Only underscores between words are dropped. Outer ones stay, as in _nMels_, and a key made
    // of nothing else is unchanged. The first word keeps its case while later words get one
    // capital, so HOP_LENGTH becomes HOPLength. The empty word in a__b vanishes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"chunk_size", "chunkSize"},      {"enc_n_layers", "encNLayers"}, {"max_nspks", "maxNspks"},
        {"subsampling", "subsampling"},   {"convDelay", "convDelay"},     {"_n_mels_", "_nMels_"},
        {"HOP_LENGTH", "HOPLength"},      {"a__b", "aB"},                 {"__", "__"}};
    for (const auto& [key, camel] : cases) EXPECT_EQ(LSEENDMetadata::snakeToCamel(key), camel) << key;
}

TEST(LSEENDMetadataTest, AMissingOrMistypedKeyFailsWithTheDecodersError) {
    auto json = nlohmann::json::parse(TinyLSEENDBundles::configText(published()));
    json.erase("convKernelSize");
    EXPECT_THROW(LSEENDMetadata::decodeFromModel(json.dump()), nlohmann::json::out_of_range);

    // nlohmann's plain conversion to an integer would cut 15.5 to 15 without an error, so the
    // decoder has to check the type itself.
    for (const auto& value : {nlohmann::json("15"), nlohmann::json(15.5), nlohmann::json(true)}) {
        auto mistyped = nlohmann::json::parse(TinyLSEENDBundles::configText(published()));
        mistyped["convKernelSize"] = value;
        EXPECT_THROW(LSEENDMetadata::decodeFromModel(mistyped.dump()), nlohmann::json::type_error) << value;
    }
    // Text that ends early fails in the parser, whereas the array below is valid JSON of the wrong
    // kind and fails only when it is read as an object.
    EXPECT_THROW(LSEENDMetadata::decodeFromModel("{\"chunkSize\": "), nlohmann::json::parse_error);
    EXPECT_THROW(LSEENDMetadata::decodeFromModel("[1, 2]"), nlohmann::json::exception);
}

TEST(LSEENDMetadataTest, AConfigurationNestedPastTheLimitIsRefusedWhateverTheKey) {
    // Any key, even one the record does not know, is copied while the keys are converted.
    const std::string deep = std::string(90'000, '[') + std::string(90'000, ']');
    for (const std::string key : {"chunk_size", "unknown_key"}) {
        auto text = TinyLSEENDBundles::configText(published(), true);
        // Position 1 is just behind the opening brace. The brackets are balanced and the text
        // stays valid JSON, so the depth alone causes the refusal. Copying such a value would
        // recurse once per level, 90,000 deep.
        text.insert(1, "\"" + key + "\": " + deep + ", ");
        EXPECT_THAT([&] { LSEENDMetadata::decodeFromModel(text); },
                    ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed,
                                            WhatIs(HasSubstr("JSON nested deeper than 256 levels"))))
            << key;
    }
}

TEST(LSEENDMetadataTest, DerivedSizes) {
    auto m = published();
    EXPECT_EQ(m.melFrames(), 15);
    // The FFT size is the window length rounded up to a power of two: 400 becomes 512, while 512
    // and 1 already are powers and stay. A length of zero gives zero.
    EXPECT_EQ(m.nFFT(), 512);
    EXPECT_EQ(m.headDim(), 64);
    m.winLength = 512;
    EXPECT_EQ(m.nFFT(), 512);
    m.winLength = 1;
    EXPECT_EQ(m.nFFT(), 1);
    m.winLength = 0;
    EXPECT_EQ(m.nFFT(), 0);
    m.nHeads = 0;
    // Without heads the result is zero instead of a division by zero, so the size can be asked for
    // before validate has run.
    EXPECT_EQ(m.headDim(), 0);
}

TEST(LSEENDMetadataTest, ValidationNamesTheFieldAndValueOfAnUnusableGeometry) {
    struct Case {
        const char* field;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(LSEENDMetadata&);
        std::string value;
    };
    // The INT64_MAX entries are there for the arithmetic: multiplying or rounding up such a size
    // before checking it would overflow a signed 64-bit integer, so the limits have to be tested
    // first.
    const std::vector<Case> cases = {
        {"nHeads", [](LSEENDMetadata& m) { m.nHeads = 0; }, "0"},
        {"nHeads", [](LSEENDMetadata& m) { m.nHeads = 3; }, "3"},
        {"convDelay", [](LSEENDMetadata& m) { m.convDelay = -1; }, "-1"},
        {"chunkSize", [](LSEENDMetadata& m) { m.chunkSize = 0; }, "0"},
        {"maxSpeakers", [](LSEENDMetadata& m) { m.maxSpeakers = -4; }, "-4"},
        {"sampleRate", [](LSEENDMetadata& m) { m.sampleRate = 0; }, "0"},
        {"frameDurationSeconds", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0.0f; }, "0.0"},
        {"hopLength", [](LSEENDMetadata& m) { m.hopLength = 300; }, "300"},
        {"subsampling", [](LSEENDMetadata& m) { m.subsampling = 16; }, "16"},
        {"winLength", [](LSEENDMetadata& m) { m.winLength = INT64_MAX; }, std::to_string(INT64_MAX)},
        {"decNLayers", [](LSEENDMetadata& m) { m.decNLayers = INT64_MAX / 2; }, std::to_string(INT64_MAX / 2)},
        {"encNLayers", [](LSEENDMetadata& m) { m.encNLayers = 1 << 20; }, "1048576"},
        {"chunkSize", [](LSEENDMetadata& m) { m.chunkSize = INT64_MAX; }, std::to_string(INT64_MAX)},
        {"nMels", [](LSEENDMetadata& m) { m.nMels = std::int64_t{1} << 40; }, "1099511627776"},
    };
    EXPECT_NO_THROW(published().validate());
    EXPECT_NO_THROW(TinyLSEENDBundles::publishedSize().validate()) << "context 7 around frames subsampled by 10";
    for (const auto& c : cases) {
        // Each case starts from a valid record, so the changed field is the only possible reason
        // for the error.
        auto m = published();
        c.change(m);
        // The semicolon closes the value: without it, an expected 3 would also match a message
        // that reports 300.
        const std::string expected = std::string(c.field) + " is " + c.value + ";";
        EXPECT_THAT([&] { m.validate(); },
                    ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed, WhatIs(HasSubstr(expected))))
            << expected;
    }
}

TEST(LSEENDMetadataTest, HostileConfigurationsAreRefusedBeforeAnythingIsSized) {
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(TinyLSEENDBundles::configText(published(), true)),
        [](const std::string& contents) { LSEENDMetadata::decodeFromModel(contents).validate(); },
        testsupport::errorOf<LSEENDError, nlohmann::json::exception>());
}

}  // namespace
}  // namespace sonwright
