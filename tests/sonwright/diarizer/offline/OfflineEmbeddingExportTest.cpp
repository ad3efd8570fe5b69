/*
 * Exports small hand-made embeddings to JSON and checks both the text and the folder around it.
 * One test follows a successful export over an existing file, down to key order, number format and
 * log line. The other makes the export fail through bad values and through a missing folder, and
 * expects the earlier file to survive. Both list the folder afterwards, so a leftover working file
 * would show up.
 */
#include "sonwright/diarizer/offline/OfflineEmbeddingExport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// Fixed fields make the start of the JSON predictable; only the window index and the first
// embedding value vary. The frame weights are filled in too, but are not among the exported keys.
TimedEmbedding record(std::int64_t chunk, float value) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = 1;
    e.startFrame = 3;
    e.endFrame = 7;
    e.frameWeights = {1.0f, 1.0f};
    e.startTime = 0.5;
    e.endTime = 1.25;
    e.embedding256.assign(256, 0.0f);
    e.embedding256[0] = value;
    e.rho128.assign(128, 0.0);
    e.rho128[1] = 2.5;
    return e;
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Directory order is unspecified, so the result is fit for comparison only while a single entry is
// expected.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(OfflineEmbeddingExport, WritesOneCompactArrayWithKeysInOrderAndMinusOneForMissingAssignments) {
    testsupport::TemporaryDirectory folder;
    const auto path = folder.path() / "embeddings.json";
    { std::ofstream(path) << "an older, longer export that must go entirely"; }
    testsupport::LogCapture log;
    const AppLogger logger("OfflineDiarizer");
    // Three records meet two assignments: the first two take 0 and 1, and the third, past the end
    // of the list, gets -1.
    OfflineEmbeddingExport::exportEmbeddings({record(0, 0.1f), record(1, 1.0f), record(2, -3.0f)}, {0, 1}, path.string(), logger);

    const auto text = read(path);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The value 0.1f must appear as 0.1, not as the longer decimal it would have after widening to
    // double.
    EXPECT_THAT(text, testing::StartsWith(R"([{"chunkIndex":0,"speakerIndex":1,"startFrame":3,"endFrame":7,"startTime":0.5,"endTime":1.25,"embedding256":[0.1,0.0,)"));
    // The ordered type keeps the keys as they stand in the text; plain nlohmann::json would sort
    // them and make the key check below meaningless.
    const auto json = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(json.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& item : json[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime",
                                               "embedding256", "rho128", "cluster"}));
    EXPECT_EQ(json[0]["cluster"], 0);
    EXPECT_EQ(json[1]["cluster"], 1);
    EXPECT_EQ(json[2]["cluster"], -1);
    EXPECT_EQ(json[2]["embedding256"].size(), 256u);
    EXPECT_EQ(json[2]["rho128"][1], 2.5);
    EXPECT_TRUE(log.contains("Exported 3 embeddings to " + path.string(), "OfflineDiarizer"));
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"embeddings.json"});
}

TEST(OfflineEmbeddingExport, FailuresLeaveThePreviousFileAsItWas) {
    testsupport::TemporaryDirectory folder;
    const auto path = folder.path() / "embeddings.json";
    { std::ofstream(path) << "[]"; }
    const AppLogger logger("OfflineDiarizer");
    // Both records have window index 0, so the 1 in the expected message is the position in the
    // list, not the window index.
    auto broken = record(0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_THAT([&] { OfflineEmbeddingExport::exportEmbeddings({record(0, 1.0f), broken}, {}, path.string(), logger); },
                ThrowsKind<OfflineDiarizationError>(
                    OfflineDiarizationError::Kind::exportFailed,
                    WhatIs("Failed to export data: embedding 1 has a non-finite value in embedding256")));
    // Times are checked as well as vectors, since JSON has no way to write infinity.
    auto badTime = record(0, 1.0f);
    badTime.endTime = std::numeric_limits<double>::infinity();
    EXPECT_THROW(OfflineEmbeddingExport::encode({badTime}, {}), OfflineDiarizationError);
    EXPECT_EQ(read(path), "[]");
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"embeddings.json"});

    // The export must not create the folder. The error has to name the target path itself, which
    // is why the exception is caught and inspected.
    const auto missing = folder.path() / "missing" / "embeddings.json";
    try {
        OfflineEmbeddingExport::exportEmbeddings({record(0, 1.0f)}, {0}, missing.string(), logger);
        ADD_FAILURE() << "a missing folder was written to";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(error.path1(), missing);
    }
}

}  // namespace
}  // namespace sonwright
