/*
 * Checks that the line describing the host is logged once per reporter, even when many threads ask
 * together. The fixture diverts the log into memory so that entries can be counted, and puts the
 * earlier sink back afterwards. One test uses a private reporter for exact counts; the other uses
 * the process-wide one, whose state may carry over from earlier tests.
 */
#include "sonwright/shared/SystemInfoReporter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/SystemInfo.hpp"

using sonwright::AppLogger;
using sonwright::SystemInfoReporter;

namespace {

class SystemInfoReporterTest : public ::testing::Test {
protected:
    // The exchange hands back the sink in use until now, which TearDown needs to reinstall so that
    // later tests do not log into this fixture's memory.
    void SetUp() override { previous_ = platform::LogSink::exchange(sink_); }
    void TearDown() override { platform::LogSink::exchange(previous_); }

    std::size_t hostLines() const {
        const auto entries = sink_->entries();
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.message.starts_with("Host environment: ");
        }));
    }

    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::LogSink> previous_;
};

}  // namespace

TEST_F(SystemInfoReporterTest, ManyThreadsAtOnceLogTheHostLineExactlyOnce) {
    SystemInfoReporter reporter;
    EXPECT_FALSE(reporter.didLog());
    const AppLogger logger("ModelHub");
    std::vector<std::thread> threads;
    // The reporter is local to this test, so exactly one of these 16 racing calls must write,
    // whatever ran earlier.
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { reporter.logOnce(logger); });
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(reporter.didLog());
    const auto entries = sink_->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, platform::LogType::info);
    EXPECT_EQ(entries[0].category, "ModelHub");
    EXPECT_EQ(entries[0].message, "Host environment: " + sonwright::SystemInfo::summary());
}

TEST_F(SystemInfoReporterTest, TheProcessWideReporterLogsAtMostOnce) {
    const AppLogger logger("AsrModels");
    sonwright::SystemInfo::logOnce(logger);
    const std::size_t afterFirst = hostLines();
    EXPECT_LE(afterFirst, 1u);  // another test of this process may have logged already
    EXPECT_TRUE(SystemInfoReporter::shared().didLog());
    sonwright::SystemInfo::logOnce(logger);
    // The count is compared with the earlier one, not with 1, because the first call may have had
    // nothing left to log.
    EXPECT_EQ(hostLines(), afterFirst);
}
