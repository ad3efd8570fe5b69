// Reading the PLDA parameter file; the hub side of the models is in OfflineDiarizerModelsHubTest.
#include "sonwright/diarizer/offline/OfflineDiarizerModels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Bundles = testsupport::TinyOfflineDiarizerBundles;
using Kind = OfflineDiarizationError::Kind;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Copies the floats' object representation, so the bytes keep the host's order. They are
// little-endian input for the loader only on a little-endian host.
std::vector<unsigned char> bytesOf(const std::vector<float>& values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Two hundred floats make 800 bytes, which is 1068 base64 characters: fourteen full lines and a
// last one of four. The loader has to cope with the line breaks and still decode that short last
// line.
TEST(OfflineDiarizerModelsPsi, ReadsLittleEndianFloatsFromWrappedBase64) {
    testsupport::TemporaryDirectory directory;
    std::vector<float> psi(200);
    for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = 0.25f * static_cast<float>(i) - 3.0f;
    Bundles::writePldaParameters(directory.path() / "speaker-diarization", psi);  // lines of 76 characters
    const auto values = OfflineDiarizerModels::loadPLDAPsi(directory.path());
    ASSERT_EQ(values.size(), psi.size());
    // Exact comparison works here: the values are multiples of 0.25 from -3.0 to 46.75, which a
    // float holds exactly, and widening to double changes nothing.
    for (std::size_t i = 0; i < psi.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(psi[i]));
}

TEST(OfflineDiarizerModelsPsi, DecodedLengthsAndShapes) {
    struct Case {
        const char* name;
        std::string value;
        bool raw;
        std::optional<std::vector<double>> values;  // none: the error below
        std::string error;
    };
    // Four bytes of 1.5 plus three stray ones: 7 / 4 leaves one whole float, so the stray bytes
    // are dropped and the result is {1.5}. Three bytes alone leave no whole float and give the
    // empty-tensor error, which is kept apart from the error for text that cannot be decoded.
    auto seven = bytesOf({1.5f});
    seven.insert(seven.end(), {1, 2, 3});
    const std::vector<Case> cases = {
        {"seven bytes give one value", Bundles::base64(seven), false, std::vector<double>{1.5}, ""},
        {"three bytes", Bundles::base64({1, 2, 3}), false, std::nullopt, "PLDA psi tensor is empty"},
        {"no bytes", "", false, std::nullopt, "PLDA psi tensor is empty"},
        {"a number", "12", true, std::nullopt, "Failed to decode PLDA psi parameters"},
        {"broken base64", "Zg=x", false, std::nullopt, "Failed to decode PLDA psi parameters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryDirectory directory;
        Bundles::writePldaParametersText(directory.path(), c.value, c.raw);
        if (c.values) {
            EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(directory.path()), *c.values);
        } else {
            EXPECT_THAT([&] { OfflineDiarizerModels::loadPLDAPsi(directory.path()); },
                        ThrowsKind<OfflineDiarizationError>(Kind::processingFailed, WhatIs("Processing failed: " + c.error)));
        }
    }
}

// The message has to carry the zero-based index of the offending value and the full path of the
// file that was read, here the one in the subfolder, not just the folder passed in.
TEST(OfflineDiarizerModelsPsi, NonFiniteValuesAreRefusedNamingTheFileAndIndex) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<float> psi;
        std::size_t index;
    } cases[] = {
        {{nan, 1.0f}, 0}, {{1.0f, infinity}, 1}, {{1.0f, 2.0f, -infinity}, 2}, {{1.0f, -nan, 2.0f}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        testsupport::TemporaryDirectory directory;
        Bundles::writePldaParameters(directory.path() / "speaker-diarization", c.psi);
        const auto file = directory.path() / "speaker-diarization" / "plda-parameters.json";
        EXPECT_THAT([&] { OfflineDiarizerModels::loadPLDAPsi(directory.path()); },
                    ThrowsKind<OfflineDiarizationError>(
                        Kind::processingFailed, WhatIs("Processing failed: PLDA psi value " + std::to_string(c.index) +
                                                       " in " + file.string() + " is not a finite number")));
    }
    // The largest finite floats are values like any other.
    testsupport::TemporaryDirectory directory;
    Bundles::writePldaParameters(directory.path(), {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(directory.path()).size(), 2u);
}

// Three kinds of failure are told apart: valid JSON of the wrong shape becomes the loader's own
// error, text that is not JSON lets the parser's exception through, and a folder with no parameter
// file reports the folder that was searched.
TEST(OfflineDiarizerModelsPsi, OtherJsonShapesAndMissingFiles) {
    for (const char* text : {R"([1, 2])", R"({"tensors": []})", R"({"tensors": {"psi": "AAAA"}})",
                             R"({"tensors": {"phi": {"data_base64": "AAAA"}}})", R"({"tensors": {"psi": {}}})"}) {
        SCOPED_TRACE(text);
        testsupport::TemporaryDirectory directory;
        // The stream is a temporary, closed and flushed at the end of this statement, so the
        // loader below reads the whole text.
        std::ofstream(directory.path() / "plda-parameters.json") << text;
        EXPECT_THAT([&] { OfflineDiarizerModels::loadPLDAPsi(directory.path()); },
                    ThrowsKind<OfflineDiarizationError>(Kind::processingFailed,
                                                        WhatIs("Processing failed: Failed to decode PLDA psi parameters")));
    }
    testsupport::TemporaryDirectory directory;
    std::ofstream(directory.path() / "plda-parameters.json") << "not json";
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(directory.path()), nlohmann::json::parse_error);

    testsupport::TemporaryDirectory empty;
    EXPECT_THAT([&] { OfflineDiarizerModels::loadPLDAPsi(empty.path()); },
                ThrowsKind<OfflineDiarizationError>(
                    Kind::processingFailed,
                    WhatIs("Processing failed: PLDA parameters file not found in " + empty.path().string())));
}

// Files are written from the lowest rank to the highest, so each new one must take over from those
// already there. The order is the root itself, then speaker-diarization,
// speaker-diarization-coreml and speaker-diarization-offline. Writing the root first would leave
// the order of the other three untested.
TEST(OfflineDiarizerModelsPsi, TheFirstExistingCandidateIsTheOnlyOneRead) {
    testsupport::TemporaryDirectory directory;
    const auto root = directory.path();
    Bundles::writePldaParameters(root / "speaker-diarization-offline", {4.0f});
    Bundles::writePldaParameters(root / "speaker-diarization-coreml", {3.0f});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), std::vector<double>{3.0});
    Bundles::writePldaParameters(root / "speaker-diarization", {2.0f});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), std::vector<double>{2.0});
    Bundles::writePldaParameters(root, {1.0f});
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), std::vector<double>{1.0});

    // A corrupt first candidate fails although a later one is valid.
    Bundles::writePldaParametersText(root, "42", true);
    // Valid files with 2.0, 3.0 and 4.0 are still on disk at this point, so a fallback would
    // return a value instead of throwing.
    EXPECT_THAT([&] { OfflineDiarizerModels::loadPLDAPsi(root); },
                ThrowsKind<OfflineDiarizationError>(Kind::processingFailed));
}

// A raw value with no name of its own, such as 7, gives .unknown instead of throwing.
TEST(OfflineDiarizerModels, NamesComputeUnitsByRawValue) {
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsName(0), ".cpuOnly");
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsName(1), ".cpuAndGPU");
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsName(2), ".all");
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsName(3), ".cpuAndNeuralEngine");
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsName(7), ".unknown");
}

TEST(OfflineDiarizerModelsPsi, HostileParameterFilesAreRefused) {
    testsupport::TemporaryDirectory directory;
    // Starts from a well-formed file with two values. A text may load, within the bound checked
    // below, or be refused with one of the two exception types listed last.
    testsupport::expectHostileJsonHandled(
        nlohmann::json{{"tensors", {{"psi", {{"data_base64", Bundles::base64(bytesOf({1.0f, 2.0f}))}, {"shape", {2}}}}}}},
        [&](const std::string& contents) {
            std::ofstream(directory.path() / "plda-parameters.json", std::ios::trunc) << contents;
            // A float takes four bytes and base64 spends four characters on three bytes, so a file
            // cannot hold more values than a quarter of its length. The starting document stays
            // well inside: two floats are 8 bytes, or 12 base64 characters. A larger result would
            // mean values that the file never contained.
            EXPECT_LE(OfflineDiarizerModels::loadPLDAPsi(directory.path()).size(), contents.size() / 4);
        },
        testsupport::errorOf<OfflineDiarizationError, nlohmann::json::exception>());
}

}  // namespace
}  // namespace sonwright
