/*
 * Checks the log's line format, its location under the state folder, and how writing behaves when
 * the file exists, is missing or cannot be made. Fixed times are passed in where the whole line is
 * compared; otherwise the time stamp is cut off first.
 */
#include "tamberlo/core/Log.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

using tamberlo::Log;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

namespace {

std::chrono::system_clock::time_point at(std::int64_t secondsSinceEpoch) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secondsSinceEpoch));
}

}  // namespace

TEST(Log, LineIsUtcIsoTimeTwoSpacesAndTheMessage) {
    // 1797313333 is 20802 whole days plus 20533 seconds, and 20533 seconds are 05:42:13.
    EXPECT_EQ(Log::line("Start – Hjälpmedel: ja", at(1797313333)), "2026-12-15T05:42:13Z  Start – Hjälpmedel: ja\n");
    // A line break inside the message is kept as it is, so one entry may span several lines.
    EXPECT_EQ(Log::line("två\nrader", at(0)), "1970-01-01T00:00:00Z  två\nrader\n");
}

TEST(Log, FileLiesInTheStateFolder) {
    TemporaryDirectory state;
    ScopedEnvironment scoped({{"XDG_STATE_HOME", state.path().string()}});
    EXPECT_EQ(Log::file(), state / "Tamberlo" / "Tamberlo.log");
    Log::write("Inklistrat i Kate");
    const auto content = testsupport::readFile(state / "Tamberlo" / "Tamberlo.log");
    // The stamp, as in 1970-01-01T00:00:00Z, is 20 characters long. Comparing all the rest also
    // proves that nothing else was written.
    EXPECT_EQ(content.substr(20), "  Inklistrat i Kate\n");
}

TEST(Log, AppendsLinesInCallOrderWithoutTruncating) {
    TemporaryDirectory folder;
    const auto file = folder.writeFile("Tamberlo/Tamberlo.log", "tidigare\n");
    Log::write("ett", file, at(0));
    Log::write("två", file, at(1));
    EXPECT_EQ(testsupport::readFile(file), "tidigare\n1970-01-01T00:00:00Z  ett\n1970-01-01T00:00:01Z  två\n");
}

TEST(Log, AMissingStateFolderIsMade) {
    TemporaryDirectory home;
    ScopedEnvironment scoped({{"HOME", home.path().string()}});
    ASSERT_FALSE(std::filesystem::exists(home / ".local"));
    Log::write("Start – Hjälpmedel: ja");
    const auto content = testsupport::readFile(home / ".local" / "state" / "Tamberlo" / "Tamberlo.log");
    EXPECT_EQ(content.substr(20), "  Start – Hjälpmedel: ja\n");
}

TEST(Log, AFileThatCannotBeWrittenFailsSilently) {
    TemporaryDirectory folder;
    folder.writeFile("fil", "");
    // A regular file stands where a folder is needed, so the path cannot be created. An exception
    // from write would fail the test.
    Log::write("ett", folder / "fil" / "Tamberlo" / "Tamberlo.log", at(0));
    EXPECT_EQ(testsupport::readFile(folder / "fil"), "");
}
