// Supertonic-3's error texts, configuration file, estimator variants, voices and voice-style
// files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = Supertonic3Error::Kind;
using testsupport::ThrowsKind;
using testing::HasSubstr;

// The messages are compared in full, so a change of wording, or of the order of the language list,
// has to be made here too. Argument order differs between factories: the shape errors take the
// expected value before the actual one, while textTooLong takes the actual length before the
// limit.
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
    // "extra" and "other" are keys the decoder does not need; the equality below shows that they
    // are ignored and that these four values are the defaults.
    const nlohmann::json full = {{"ae", {{"sample_rate", 44100}, {"base_chunk_size", 512}, {"extra", true}}},
                                 {"ttl", {{"chunk_compress_factor", 6}, {"latent_dim", 24}}},
                                 {"other", 1}};
    EXPECT_EQ(Supertonic3Config::decode(full.dump()), Supertonic3Config::defaults);
    // Encoding and decoding must round-trip, because other tests in this file build their input
    // from the encoded defaults.
    EXPECT_EQ(Supertonic3Config::decode(Supertonic3Config::defaults.encode()), Supertonic3Config::defaults);
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"ae", "sample_rate"}, {"ae", "base_chunk_size"}, {"ttl", "chunk_compress_factor"}, {"ttl", "latent_dim"}};
    for (const auto& [object, key] : keys) {
        // A fresh copy for each pass keeps exactly one key missing, so the key named in the error
        // can be no other.
        auto missing = full;
        missing[object].erase(key);
        EXPECT_THAT([&] { Supertonic3Config::decode(missing.dump()); },
                    ThrowsKind<Supertonic3Error>(Kind::configLoadFailed, testsupport::ErrorProperty(&Supertonic3Error::subject, HasSubstr(key))));
    }
    auto notInteger = full;
    // A string of digits is not converted to a number; the type itself must be an integer.
    notInteger["ttl"]["latent_dim"] = "24";
    EXPECT_THAT([&] { Supertonic3Config::decode(notInteger.dump()); }, ThrowsKind<Supertonic3Error>(Kind::configLoadFailed));
    EXPECT_THAT([] { Supertonic3Config::decode("{"); }, ThrowsKind<Supertonic3Error>(Kind::configLoadFailed));
}

// Single values are checked against a range whose ends are included, as 1000 and 768000 show for
// the sample rate. Products are checked too: with the default factor of 6, a latent_dim of 16384
// gives 98304 channels, over 65536, while 10922 gives 65532 and passes. 2^62 fits a signed 64-bit
// integer and is reported by value, but 2^64 - 1 does not fit and is reported as not an integer.
TEST(Supertonic3ConfigTest, ValuesThatCannotDescribeAModelAreRefused) {
    const struct {
        const char* object;
        const char* key;
        const char* value;  // JSON text
        const char* message;  // empty: accepted
    } cases[] = {
        {"ae", "sample_rate", "0", "\"ae.sample_rate\" is 0; it must lie between 1000 and 768000"},
        {"ae", "sample_rate", "-1", "\"ae.sample_rate\" is -1"},
        {"ae", "sample_rate", "4611686018427387904", "\"ae.sample_rate\" is 4611686018427387904"},
        {"ae", "sample_rate", "18446744073709551615", "\"ae.sample_rate\" is not an integer"},
        {"ae", "sample_rate", "44100.5", "\"ae.sample_rate\" is not an integer"},
        {"ae", "sample_rate", "1000", ""},
        {"ae", "sample_rate", "768000", ""},
        {"ae", "base_chunk_size", "-512", "\"ae.base_chunk_size\" is -512"},
        {"ae", "base_chunk_size", "262144", "a model frame of"},
        {"ttl", "chunk_compress_factor", "0", "\"ttl.chunk_compress_factor\" is 0"},
        {"ttl", "latent_dim", "1099511627776", "\"ttl.latent_dim\" is 1099511627776"},
        {"ttl", "latent_dim", "2305843009213693952", "\"ttl.latent_dim\" is 2305843009213693952"},
        {"ttl", "latent_dim", "16384", "latent channels exceeds 65536"},
        {"ttl", "latent_dim", "10922", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // Starting from the defaults leaves the other three fields valid, so a refusal can come
        // from the changed field or from its product with a default.
        auto config = nlohmann::json::parse(Supertonic3Config::defaults.encode());
        // Parsing the value from JSON text gives it the number type it would have in a real file,
        // whether signed, unsigned or fractional.
        config[c.object][c.key] = nlohmann::json::parse(c.value);
        if (*c.message == '\0') {
            EXPECT_NO_THROW(Supertonic3Config::decode(config.dump()));
        } else {
            // The message must carry the common prefix as well as the row's fragment, so range
            // errors have to arrive as configLoadFailed like any parse error.
            EXPECT_THAT([&] { Supertonic3Config::decode(config.dump()); },
                        ThrowsKind<Supertonic3Error>(
                            Kind::configLoadFailed,
                            testsupport::WhatIs(testing::AllOf(testing::StartsWith("Supertonic3 tts.json load failed: "),
                                                               HasSubstr(c.message)))));
        }
    }
    // Nesting no configuration has is refused like any other broken file.
    EXPECT_THAT([] { Supertonic3Config::decode(std::string(100'000, '[') + std::string(100'000, ']')); },
                ThrowsKind<Supertonic3Error>(Kind::configLoadFailed));
}

// A variant name joins a prefix for the estimator's kind, "ane" or "dyn", to its quantization.
TEST(Supertonic3ConfigTest, EstimatorVariantsAndVoices) {
    using Q = Supertonic3Quantization;
    EXPECT_EQ(Supertonic3VectorEstimator::defaultEstimator.downloadVariant(), "ane-int4");
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Q::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(Supertonic3VectorEstimator::aneBucketed(Q::int8).downloadVariant(), "ane-int8");
    // The fp16 estimator has no variant name, so callers must handle an empty optional.
    EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Q::int8), Supertonic3VectorEstimator::dynamic(Q::int8));
    // Equality covers both parts: the same quantization with another kind differs, and so does the
    // same kind with another quantization.
    EXPECT_NE(Supertonic3VectorEstimator::dynamic(Q::int8), Supertonic3VectorEstimator::aneBucketed(Q::int8));
    EXPECT_NE(Supertonic3VectorEstimator::dynamic(Q::int8), Supertonic3VectorEstimator::dynamic(Q::int4));
    EXPECT_EQ(supertonic3QuantizationFromRawValue("int6"), Q::int6);
    EXPECT_EQ(supertonic3QuantizationFromRawValue("INT6"), std::nullopt);

    // fromName accepts lower case, whereas fromRawValue needs the exact spelling, so "m3" succeeds
    // here and fails on the next line. Both return an empty optional for an unknown voice.
    EXPECT_EQ(Supertonic3Voice::fromName("m3"), Supertonic3Voice::m3);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("m3"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("F5"), Supertonic3Voice::f5);
    EXPECT_EQ(Supertonic3Voice::fromName("X9"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice::fromRawValue("X9"), std::nullopt);
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::defaultVoice).fileName(), "voice_styles/M1.json");
}

// A style file with the given dims and `ttlValues` values for "style_ttl".
nlohmann::json styleJson(std::vector<std::int64_t> ttlDims, std::vector<std::int64_t> dpDims, std::size_t ttlValues) {
    // Rows are as wide as the last dimension, and the final row takes what is left: 300 values at
    // width 256 give rows of 256 and 44. The middle dimension is not consulted, so data and dims
    // can be made to disagree. The last dimension must be positive, since it is the step of the
    // loop.
    const auto component = [](std::vector<std::int64_t> dims, std::size_t values) {
        std::vector<std::vector<std::vector<float>>> data(1);
        const std::size_t width = static_cast<std::size_t>(dims.back());
        for (std::size_t i = 0; i < values; i += width) {
            // 0.5 is exact in binary and prints as "0.5", the text that a later test searches for
            // and replaces.
            data[0].emplace_back(std::min(width, values - i), 0.5F);
        }
        return nlohmann::json{{"data", data}, {"dims", dims}, {"type", "float32"}};
    };
    // "style_dp" gets 128 values whatever its dims say, which matches the valid shape of 8 rows of
    // 16.
    return {{"style_ttl", component(std::move(ttlDims), ttlValues)}, {"style_dp", component(std::move(dpDims), 128)}};
}

TEST(Supertonic3VoiceStyleTest, LoadsStyleFilesAndReportsTheFirstWrongShape) {
    testsupport::TemporaryDirectory folder;
    // The temporary stream is closed at the end of its statement, so the contents are on disk
    // before the returned path is loaded. Parent folders are created first because one name
    // contains a subfolder.
    const auto write = [&](const std::string& name, const std::string& text) {
        fs::create_directories((folder.path() / name).parent_path());
        std::ofstream(folder.path() / name) << text;
        return folder.path() / name;
    };
    // 12800 is 50 times 256, the full count for the expected shape. The unknown key and the odd
    // "type" text added below must not stop the load.
    auto extra = styleJson({1, 50, 256}, {1, 8, 16}, 12800);
    extra["unused"] = 1;
    extra["style_dp"]["type"] = "anything";
    const auto style = Supertonic3VoiceStyle::load(write("voice_styles/F3.json", extra.dump()));
    // The name is the file name without its folder or extension.
    EXPECT_EQ(style.name, "F3");
    EXPECT_EQ(style.ttlValues.size(), 12800U);
    EXPECT_EQ(style.dpValues.size(), 128U);
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));

    // Too few values load; the synthesizer refuses them later.
    EXPECT_EQ(Supertonic3VoiceStyle::load(write("my-voice.json", styleJson({1, 50, 256}, {1, 8, 16}, 300).dump()))
                  .ttlValues.size(),
              300U);
    EXPECT_EQ(Supertonic3VoiceStyle::load(folder.path() / "my-voice.json").name, "my-voice");

    // With both shapes wrong, the error must name style_ttl, which fixes the order of the checks.
    // The short data plays no part, as the shape is what gets reported.
    const auto bothWrong = write("both.json", styleJson({1, 50, 128}, {1, 8, 8}, 10).dump());
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(bothWrong); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleShapeMismatch,
                                             testsupport::WhatIs("Supertonic3 voice style style_ttl shape mismatch: expected "
                                                                 "[1, 50, 256], got [1, 50, 128]")));
    // 16 by 8 holds the same 128 values as 8 by 16, so this fails only if the dimensions
    // themselves are compared and not their product.
    const auto dpWrong = write("dp.json", styleJson({1, 50, 256}, {1, 16, 8}, 10).dump());
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(dpWrong); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleShapeMismatch, testsupport::ErrorProperty(&Supertonic3Error::subject, "style_dp")));

    // "type" has to be present even though its content is not checked, as the "anything" value
    // above shows.
    auto noType = styleJson({1, 50, 256}, {1, 8, 16}, 10);
    noType["style_ttl"].erase("type");
    const auto missingKey = write("missing.json", noType.dump());
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(missingKey); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleLoadFailed,
                                             testsupport::ErrorProperty(&Supertonic3Error::underlying, HasSubstr("decode: "))));
    // A file that does not exist is reported with the same kind as one that cannot be decoded, and
    // the subject carries the path.
    EXPECT_THAT([&] { Supertonic3VoiceStyle::load(folder.path() / "absent.json"); },
                ThrowsKind<Supertonic3Error>(Kind::voiceStyleLoadFailed,
                                             testsupport::ErrorProperty(&Supertonic3Error::subject, HasSubstr("absent.json"))));
}

// The cases edit the JSON as text, so that numbers such as 1e30 or 2^64 reach the loader as
// literals. 2^63 still fits an unsigned 64-bit integer and is echoed digit by digit, while 2^64 is
// read as a floating-point number and echoed as 1.8446744073709552e+19. Whole numbers written with
// a point, such as 50.0, are accepted as dimensions.
TEST(Supertonic3VoiceStyleTest, DimsAndValuesThatFitNoTypeAreRefusedNamingTheField) {
    testsupport::TemporaryDirectory folder;
    // 256 values make a single full row, which is enough to load because the loader does not
    // compare the count with the dims.
    const auto good = styleJson({1, 50, 256}, {1, 8, 16}, 256);
    const auto withDims = [&](const std::string& dims) {
        auto text = good.dump();
        // dump() writes no spaces, so the pattern has none either. It matches "style_ttl" alone,
        // since the dims of "style_dp" are 1, 8 and 16. If the pattern were not found, replace
        // would throw instead of leaving the text unchanged.
        const std::string from = "\"dims\":[1,50,256]";
        return text.replace(text.find(from), from.size(), "\"dims\":" + dims);
    };
    // The text lists "style_dp" first (keys in order), so its first value is the one replaced.
    const auto withValue = [&](const std::string& value) {
        auto text = good.dump();
        return text.replace(text.find("0.5"), 3, value);
    };
    const struct {
        const char* name;
        std::string text;
        // Matched as a substring, so a row can give just the start of a message, as the last one
        // does with "decode: ".
        std::string underlying;  // empty: loads
    } cases[] = {
        {"fractional dims", withDims("[1, 50.9, 256.4]"), "\"style_ttl.dims[1]\" is 50.9, not an integer"},
        {"dims of 1e30", withDims("[1, 1e30, 256]"), "\"style_ttl.dims[1]\" is 1e+30, not an integer"},
        {"dims of 2^64", withDims("[1, 50, 18446744073709551616]"), "\"style_ttl.dims[2]\" is 1.8446744073709552e+19"},
        {"dims of 2^63", withDims("[1, 50, 9223372036854775808]"), "\"style_ttl.dims[2]\" is 9223372036854775808"},
        {"dims not a list", withDims("\"1x50x256\""), "\"style_ttl.dims\" is \"1x50x256\", not an array of integers"},
        {"whole dims written with a point", withDims("[1.0, 50.0, 256.0]"), ""},
        {"a value past the float range", withValue("1e300"), "\"style_dp.data[0][0][0]\" is 1e+300, not a 32-bit float"},
        {"a value that is text", withValue("\"x\""), "\"style_dp.data[0][0][0]\" is \"x\", not a 32-bit float"},
        {"a row that is a number", [&] {  // in "style_dp", the first data in the text
             auto text = good.dump();
             // The third bracket, which opens the first row, becomes "7,[": "[[[0.5" turns into
             // "[[7,[0.5". The text stays valid JSON, with 7 as row 0 and the old first row moved
             // to row 1, so the refusal concerns the structure and not the syntax.
             return text.replace(text.find("[[[") + 2, 1, "7,[");
         }(), "\"style_dp.data[0][0]\" is 7, not a row of numbers"},
        {"nested past the limit", R"({"style_ttl": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "decode: JSON nested deeper than 256 levels"},
        {"cut short", good.dump().substr(0, 100), "decode: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses one path, and truncation keeps the tail of a longer earlier text from
        // remaining behind a shorter one.
        const auto path = folder.path() / "F1.json";
        std::ofstream(path, std::ios::trunc) << c.text;
        if (c.underlying.empty()) {
            // The dims are compared as integers, so 1.0, 50.0 and 256.0 must have been converted
            // on loading.
            EXPECT_EQ(Supertonic3VoiceStyle::load(path).ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
        } else {
            EXPECT_THAT([&] { Supertonic3VoiceStyle::load(path); },
                        ThrowsKind<Supertonic3Error>(Kind::voiceStyleLoadFailed,
                                                     testsupport::ErrorProperty(&Supertonic3Error::underlying,
                                                                                HasSubstr(c.underlying))));
        }
    }
}

// The helper receives a valid document, the call under test and a predicate that decides whether
// an exception counts as a proper refusal.
TEST(Supertonic3ConfigTest, HostileConfigurationsAreRefused) {
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(Supertonic3Config::defaults.encode()),
        [](const std::string& contents) { Supertonic3Config::decode(contents); },
        [](const std::exception& error) {
            // The error arrives as its base class. The cast gives null for any other type, so an
            // exception from the JSON library that escaped the decoder would not be accepted.
            const auto* refused = dynamic_cast<const Supertonic3Error*>(&error);
            return refused != nullptr && refused->kind() == Kind::configLoadFailed;
        });
}

TEST(Supertonic3VoiceStyleTest, HostileStyleFilesAreRefused) {
    testsupport::TemporaryDirectory folder;
    // The starting document holds 512 style_ttl values, two rows of 256, with valid dims.
    testsupport::expectHostileJsonHandled(
        styleJson({1, 50, 256}, {1, 8, 16}, 512),
        [&](const std::string& contents) {
            const auto style = Supertonic3VoiceStyle::load(folder.writeFile("F1.json", contents));
            // A changed document may still load, but it must not yield more values than the
            // starting one held.
            EXPECT_LE(style.ttlValues.size(), 512U);
        },
        [](const std::exception& error) {
            const auto* refused = dynamic_cast<const Supertonic3Error*>(&error);
            // Two kinds are acceptable here: a document can fail to decode, or it can decode
            // properly and then carry dims other than the expected ones.
            return refused != nullptr &&
                   (refused->kind() == Kind::voiceStyleLoadFailed || refused->kind() == Kind::voiceStyleShapeMismatch);
        });
}

}  // namespace
}  // namespace sonwright
