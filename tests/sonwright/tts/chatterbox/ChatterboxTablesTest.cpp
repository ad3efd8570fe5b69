/*
 * Checks the safetensors reader, and the tables and voices loaded through it, on files written to
 * a temporary directory. Damage to a container has to show when SafetensorsFile opens it, while a
 * wrong dtype or size shows when that tensor is read. ChatterboxTables::validate and validateNano
 * are tested on shapes alone, and again on small files that went through load, loadVoice and
 * loadNano. The last test varies the header of a table file and accepts a refusal or a bounded
 * read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coreml/Float16.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"
#include "sonwright/tts/chatterbox/SafetensorsFile.hpp"
#include "support/HostileJson.hpp"
#include "support/SafetensorsWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ErrorProperty;
using testsupport::SafetensorsWriter;
using testsupport::ThrowsKind;

// Copies the values in the machine's own byte order, which has to be little-endian to match the
// file format.
template <typename T>
std::string rawBytes(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::string halfBytes(const std::vector<float>& values) {
    std::vector<std::uint16_t> halves(values.size());
    coreml::convertFloatToHalf(values.data(), halves.data(), values.size());
    return rawBytes(halves);
}

auto malformedTable(const std::string& message) {
    return ThrowsKind<ChatterboxError>(ChatterboxError::Kind::malformedAsset,
                                       ErrorProperty(&ChatterboxError::message, message));
}

class SafetensorsFileTest : public testing::Test {
protected:
    // The name is fixed, so a later write replaces the earlier file and the expected messages can
    // begin with t.safetensors.
    std::filesystem::path write(const std::string& contents) const { return dir_.writeFile("t.safetensors", contents); }

    testsupport::TemporaryDirectory dir_;
};

TEST_F(SafetensorsFileTest, RefusesDamagedContainersNamingTheFileOrEntry) {
    // A container is an 8-byte header length, the JSON header and the data; offsets count from the
    // start of the data. Seven bytes cannot hold the length. The low half of 0x8000000000000002 is
    // 2, the true size of the header, so a reader that cut the length to 32 bits would accept it.
    // With 4 data bytes an end of 5 is one too far, and the end before the begin has shape [0] to
    // match its lack of elements.
    const struct {
        const char* what;
        std::string file;
        std::string message;
    } cases[] = {
        {"7 bytes", std::string(7, '\0'), "t.safetensors: truncated header"},
        {"a length past the file", SafetensorsWriter::withHeaderLength(100, "{}"), "t.safetensors: bad JSON header"},
        {"a length with the top bit set", SafetensorsWriter::withHeaderLength(0x8000000000000002ULL, "{}"),
         "t.safetensors: bad JSON header"},
        {"a JSON array", SafetensorsWriter::file("[]", ""), "t.safetensors: bad JSON header"},
        {"a negative dimension",
         SafetensorsWriter::file(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", "abcd"),
         "t.safetensors: entry w"},
        {"a fractional dimension",
         SafetensorsWriter::file(R"({"w":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", "abcd"),
         "t.safetensors: entry w"},
        {"three offsets",
         SafetensorsWriter::file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}})", "abcd"),
         "t.safetensors: entry w"},
        {"an end one byte past the data",
         SafetensorsWriter::file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,5]}})", "abcd"),
         "t.safetensors: entry w"},
        {"an end before the begin",
         SafetensorsWriter::file(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", "abcd"),
         "t.safetensors: entry w"},
        {"a dtype that is not a string",
         SafetensorsWriter::file(R"({"w":{"dtype":1,"shape":[1],"data_offsets":[0,4]}})", "abcd"),
         "t.safetensors: entry w"},
        {"an entry that is not an object", SafetensorsWriter::file(R"({"w":[1]})", ""), "t.safetensors: entry w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = write(c.file);
        EXPECT_THAT([&] { SafetensorsFile file(path); }, malformedTable(c.message));
    }
}

TEST_F(SafetensorsFileTest, PassesReadAndJsonErrorsThroughUnwrapped) {
    // A missing file and broken JSON keep the exception type of their library. JSON that parses
    // but is not an object is refused by the reader itself, as a ChatterboxError.
    EXPECT_THROW(SafetensorsFile(dir_ / "absent.safetensors"), std::filesystem::filesystem_error);
    // An 8-byte file whose length is 0: an empty JSON document.
    EXPECT_THROW(SafetensorsFile(write(SafetensorsWriter::withHeaderLength(0, ""))), nlohmann::json::parse_error);
    EXPECT_THROW(SafetensorsFile(write(SafetensorsWriter::file("{\"w\":", ""))), nlohmann::json::parse_error);
}

TEST_F(SafetensorsFileTest, AcceptsEmptyDataAndSkipsMetadataWhateverItHolds) {
    // A 7 in place of an object would be refused for a tensor, so __metadata__ must be passed over
    // before the entry checks.
    const auto path = write(SafetensorsWriter().entry("__metadata__", "7")
                                .entry("empty", R"({"dtype":"F32","shape":[0],"data_offsets":[0,0]})")
                                .data());
    const SafetensorsFile file(path);
    EXPECT_EQ(file.entries().size(), 1U);
    EXPECT_EQ(file.dataStart(), static_cast<std::int64_t>(std::filesystem::file_size(path)));  // N = size − 8
    EXPECT_TRUE(file.floatValues("empty").empty());
    EXPECT_THAT([&] { file.entry("other"); }, malformedTable("missing tensor 'other'"));
}

TEST_F(SafetensorsFileTest, ReadsTablesByTheirLastDimension) {
    // The last dimension gives the columns and the product of the others the rows, so {2, 3, 4} is
    // 6 × 4. An empty shape stands for one value, 1 × 1, and a table without rows keeps its 1024
    // columns.
    const struct {
        std::vector<std::int64_t> shape;
        std::int64_t rows;
        std::int64_t cols;
    } cases[] = {{{}, 1, 1}, {{1, 1, 5}, 1, 5}, {{2, 3, 4}, 6, 4}, {{0, 1024}, 0, 1024}, {{3, 1}, 3, 1}};
    for (const auto& c : cases) {
        std::int64_t count = 1;
        for (const auto d : c.shape) count *= d;
        std::vector<float> values(static_cast<std::size_t>(count));
        // The added 0.5 keeps every value away from 0, so an element left unread cannot pass for a
        // read one.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + 0.5F;
        const SafetensorsFile file(write(SafetensorsWriter().floats("w", c.shape, values).data()));
        const auto table = file.table("w");
        EXPECT_EQ(table.rows, c.rows);
        EXPECT_EQ(table.cols, c.cols);
        EXPECT_EQ(table.values, values);
    }
}

TEST_F(SafetensorsFileTest, ReadsHalvesAndRefusesOtherLayouts) {
    const auto path = write(SafetensorsWriter()
                                .tensor("half", "F16", {3}, halfBytes({1.5F, -2.0F, 65504.0F}))
                                .tensor("odd_half", "F16", {3}, std::string(5, '\0'))
                                .tensor("odd_single", "F32", {2}, std::string(6, '\0'))
                                .tensor("brain", "BF16", {2}, std::string(4, '\0'))
                                .int64s("prompt_token", {2}, {1, 2})
                                .tensor("ints", "I32", {2}, rawBytes(std::vector<std::int32_t>{7, -3}))
                                .tensor("odd_ints", "I32", {2}, std::string(6, '\0'))
                                .floats("short", {2, 3}, {1, 2, 3, 4, 5})
                                .tensor("huge", "F32", {0x7FFFFFFFFFFF, 0x7FFFFFFFFFFF, 1}, "")
                                .data());
    // Opening succeeds although several tensors do not fit their shape or dtype: the constructor
    // checks the container and each read checks its own tensor, so a bad one does not block the
    // rest.
    const SafetensorsFile file(path);
    EXPECT_THAT(file.floatValues("half"), ElementsAre(1.5F, -2.0F, 65504.0F));
    EXPECT_THAT([&] { file.floatValues("odd_half"); }, malformedTable("tensor 'odd_half': 5 bytes not 2-aligned"));
    EXPECT_THAT([&] { file.floatValues("odd_single"); }, malformedTable("tensor 'odd_single': 6 bytes not 4-aligned"));
    EXPECT_THAT([&] { file.floatValues("brain"); }, malformedTable("tensor 'brain': unsupported dtype BF16"));
    EXPECT_THAT([&] { file.int32Values("prompt_token"); }, malformedTable("tensor 'prompt_token': expected I32, got I64"));
    EXPECT_THAT(file.int32Values("ints"), ElementsAre(7, -3));
    EXPECT_THAT([&] { file.int32Values("odd_ints"); }, malformedTable("tensor 'odd_ints': 6 bytes not 4-aligned"));
    EXPECT_THAT([&] { file.table("short"); }, malformedTable("tensor 'short' shape/data mismatch"));
    // The first two dimensions are 2^47 - 1 each, and their product, near 2^94, does not fit 64
    // bits. It has to be caught while multiplying, as a wrapped product could pass for a real
    // size.
    EXPECT_THAT([&] { file.table("huge"); }, malformedTable("tensor 'huge': shape overflow"));
}

// Tables of the given shapes; only rows and columns matter to the checks.
ChatterboxTables::Table shaped(std::int64_t rows, std::int64_t cols) { return {rows, cols, {}}; }

ChatterboxTables multilingualTables(std::int64_t textRows = 2454) {
    return {shaped(textRows, 1024), shaped(8194, 1024), shaped(256, 1024), shaped(1024, 1024)};
}

// A valid voice has 2 feature rows per prompt token, so featRows must be 2 × tokens for the check
// to pass.
ChatterboxTables::Voice voiceOf(std::int64_t featRows, std::size_t tokens, std::int64_t condCols = 1024) {
    return {shaped(34, condCols), std::vector<std::int32_t>(tokens), shaped(featRows, 80), std::vector<float>(192)};
}

TEST(ChatterboxTables, ValidationHoldsTablesAndVoiceToTheModelConstants) {
    EXPECT_NO_THROW(ChatterboxTables::validate(multilingualTables(), voiceOf(1000, 500)));
    // 2454 text rows are a minimum, not an exact size, and a voice with an empty prompt is
    // accepted.
    EXPECT_NO_THROW(ChatterboxTables::validate(multilingualTables(5000), voiceOf(0, 0)));
    EXPECT_THAT([] { ChatterboxTables::validate(multilingualTables(2453), voiceOf(1000, 500)); },
                malformedTable("tables dimensions mismatch"));
    auto narrow = multilingualTables();
    narrow.speechPos.cols = 1023;
    EXPECT_THAT([&] { ChatterboxTables::validate(narrow, voiceOf(1000, 500)); },
                malformedTable("tables dimensions mismatch"));
    // Each voice breaks one rule: 1002 rows for 501 tokens keep the ratio but pass the limit of
    // 1000, 998 rows are not 2 × 500, and 768 columns do not match tables 1024 wide.
    for (const auto& voice : {voiceOf(1002, 501), voiceOf(998, 500), voiceOf(2, 1, 768)}) {
        EXPECT_THAT([&] { ChatterboxTables::validate(multilingualTables(), voice); },
                    malformedTable("voice dimensions mismatch"));
    }
    // 2 rows for 1 token are valid, so the missing 192nd embedding value is the only mismatch.
    auto shortEmbedding = voiceOf(2, 1);
    shortEmbedding.embedding.pop_back();
    EXPECT_THAT([&] { ChatterboxTables::validate(multilingualTables(), shortEmbedding); },
                malformedTable("voice dimensions mismatch"));
    // Both wrong: the tables are reported.
    EXPECT_THAT([] { ChatterboxTables::validate(multilingualTables(2453), voiceOf(998, 500)); },
                malformedTable("tables dimensions mismatch"));
}

TEST(ChatterboxTables, NanoValidationUsesTheNanoConstants) {
    const ChatterboxTables::Nano nano{shaped(50276, 768), shaped(6563, 768)};
    EXPECT_NO_THROW(ChatterboxTables::validateNano(nano, voiceOf(1000, 500, 768)));
    // The default voice is 1024 columns wide, while nano needs 768.
    EXPECT_THAT([&] { ChatterboxTables::validateNano(nano, voiceOf(1000, 500)); },
                malformedTable("voice dimensions mismatch"));
    const ChatterboxTables::Nano fewSpeechRows{shaped(50276, 768), shaped(6562, 768)};
    // 1000 rows for 501 tokens are wrong too, but the tables are reported first, as in validate.
    EXPECT_THAT([&] { ChatterboxTables::validateNano(fewSpeechRows, voiceOf(1000, 501, 768)); },
                malformedTable("tables dimensions mismatch"));
}

// Small tables and a voice in the real file format, checked against small dimensions.
class ChatterboxTablesFiles : public testing::Test {
protected:
    // These limits stand in for the model constants, so the files need a few rows instead of
    // thousands. They must agree with the shapes in writeTables and writeVoice, where 4 feature
    // rows go with 2 prompt tokens.
    static constexpr ChatterboxTables::Dimensions tiny{.hiddenSize = 4,
                                                       .textRows = 3,
                                                       .speechRows = 2,
                                                       .textPosRows = 2,
                                                       .speechPosRows = 2,
                                                       .maxPromptFeatRows = 4};

    // Consecutive numbers. writeTables gives each of its tables another start, so a value tells
    // which table and which place it came from.
    static std::vector<float> ramp(std::size_t count, float start) {
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i) values[i] = start + static_cast<float>(i);
        return values;
    }

    std::filesystem::path writeTables(bool multilingual) const {
        SafetensorsWriter writer;
        // text_emb is stored as halves with a leading dimension of 1, so loading has to widen the
        // values and flatten the shape to 3 × 4. The numbers 0 to 11 are exact in a half.
        writer.floats("speech_emb", {2, 4}, ramp(8, 100)).tensor("text_emb", "F16", {1, 3, 4}, halfBytes(ramp(12, 0)));
        // Without the two position tables the file is enough for loadNano but refused by load.
        // Both variants share one path, so a later call overwrites the earlier file.
        if (multilingual) writer.floats("text_pos_emb", {2, 4}, ramp(8, 200)).floats("speech_pos_emb", {2, 4}, ramp(8, 300));
        // An extra tensor, which must not disturb loading.
        writer.floats("unused", {1}, {9});
        return dir_.writeFile("tables/tables.safetensors", writer.data());
    }

    std::filesystem::path writeVoice(const std::string& promptTokenType = "I32") const {
        SafetensorsWriter writer;
        writer.floats("t3_cond_emb", {1, 2, 4}, ramp(8, 0))
            .floats("prompt_feat", {1, 4, 80}, ramp(320, 0))
            .floats("embedding", {1, 192}, ramp(192, 0));
        if (promptTokenType == "I32") {
            writer.tensor("prompt_token", "I32", {1, 2}, rawBytes(std::vector<std::int32_t>{11, 12}));
        } else {
            // The same ids as 64-bit integers, which loadVoice refuses instead of narrowing them.
            writer.int64s("prompt_token", {1, 2}, {11, 12});
        }
        return dir_.writeFile("tables/voice-default.safetensors", writer.data());
    }

    testsupport::TemporaryDirectory dir_;
};

TEST_F(ChatterboxTablesFiles, LoadsTablesAndVoiceThatPassValidation) {
    const auto tables = ChatterboxTables::load(writeTables(true));
    EXPECT_EQ(tables.textEmb.rows, 3);
    EXPECT_EQ(tables.textEmb.cols, 4);
    // With 4 columns, row 2 begins at value 2 × 4 = 8; in speechPos, row 1 begins at 300 + 4 =
    // 304.
    EXPECT_THAT(tables.textEmb.row(2), ElementsAre(8, 9, 10, 11));
    EXPECT_THAT(tables.speechPos.row(1), ElementsAre(304, 305, 306, 307));
    const auto voice = ChatterboxTables::loadVoice(writeVoice());
    EXPECT_THAT(voice.promptTokens, ElementsAre(11, 12));
    EXPECT_EQ(voice.condEmb.rows, 2);
    EXPECT_EQ(voice.promptFeat.rows, 4);
    EXPECT_EQ(voice.embedding.size(), 192U);
    EXPECT_NO_THROW(ChatterboxTables::validate(tables, voice, tiny));

    const auto nano = ChatterboxTables::loadNano(writeTables(false));
    EXPECT_EQ(nano.speechEmb.values, ramp(8, 100));
    EXPECT_NO_THROW(ChatterboxTables::validateNano(nano, voice, tiny));
}

TEST_F(ChatterboxTablesFiles, LoadFailuresNameTheTensor) {
    // Both position tables are missing, and the error names the text one.
    EXPECT_THAT([&] { ChatterboxTables::load(writeTables(false)); }, malformedTable("missing tensor 'text_pos_emb'"));
    EXPECT_THAT([&] { ChatterboxTables::loadVoice(writeVoice("I64")); },
                malformedTable("tensor 'prompt_token': expected I32, got I64"));
    EXPECT_THROW(ChatterboxTables::loadNano(dir_ / "tables/absent.safetensors"), std::filesystem::filesystem_error);
    // The files a failed load read are left as they were.
    const auto voicePath = writeVoice("I64");
    const auto before = testsupport::readFile(voicePath);
    EXPECT_ANY_THROW(ChatterboxTables::loadVoice(voicePath));
    EXPECT_EQ(testsupport::readFile(voicePath), before);
}

TEST_F(SafetensorsFileTest, HostileHeadersAreRefusedOrReadToBoundedTensors) {
    const SafetensorsWriter tables = SafetensorsWriter().chatterboxTables(4, 3, 2, 2, 8);
    // The tensor data alone, behind the 8 length bytes and the header. It stays the same while the
    // header varies.
    const std::string data = tables.data().substr(8 + tables.header().size());
    // A header may be refused with a ChatterboxError or a JSON exception, or it may load, and then
    // the read is checked as well.
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(tables.header()),
        [&](const std::string& header) {
            const SafetensorsFile file(write(SafetensorsWriter::file(header, data)));
            // The bound comes from the bytes that exist, at 4 per float, and not from the shape
            // that a header claims.
            EXPECT_LE(file.floatValues("text_emb").size(), data.size() / 4);
        },
        testsupport::errorOf<ChatterboxError, nlohmann::json::exception>());
}

}  // namespace
}  // namespace sonwright
