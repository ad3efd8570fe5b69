#include "sonwright/download/ProgressReporter.hpp"

#include <gtest/gtest.h>


using sonwright::DownloadPhase;
using sonwright::DownloadProgress;
using sonwright::ProgressReporter;

namespace {

struct Recorder {
    std::vector<DownloadProgress> seen;
    ProgressReporter reporter(double weight) {
        return ProgressReporter{[this](const DownloadProgress& p) { seen.push_back(p); }, weight};
    }
};

}  // namespace

TEST(ProgressReporter, SequentialDownloadFillsTheDownloadShareByBytes) {
    Recorder recorder;
    const auto reporter = recorder.reporter(0.5);
    reporter.reportListing();
    reporter.reportDownload(1, 2, 100, 400);
    auto live = reporter.liveBytesCallback(100, 400, 1, 2);
    ASSERT_TRUE(live.has_value());
    (*live)(150, -1);
    reporter.reportDownload(2, 2, 400, 400);
    const std::vector<DownloadProgress> expected = {
        {0.0, DownloadPhase::listing()},
        {0.125, DownloadPhase::downloading(1, 2)},
        {0.3125, DownloadPhase::downloading(1, 2)},
        {0.5, DownloadPhase::downloading(2, 2)},
    };
    EXPECT_EQ(recorder.seen, expected);
}

TEST(ProgressReporter, ZeroSizedFilesFollowTheFileCount) {
    Recorder recorder;
    const auto reporter = recorder.reporter(0.5);
    reporter.reportDownload(1, 4, 0, 0);
    (*reporter.liveBytesCallback(0, 0, 1, 4))(10, 10);
    reporter.reportDownload(0, 0, 0, 0);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_DOUBLE_EQ(recorder.seen[0].fractionCompleted, 0.125);
    EXPECT_DOUBLE_EQ(recorder.seen[1].fractionCompleted, 0.5);
    EXPECT_EQ(recorder.seen[1].phase, DownloadPhase::downloading(0, 0));
}

TEST(ProgressReporter, CompilingFillsTheRestAndFinishesWithAnEmptyName) {
    Recorder recorder;
    const auto reporter = recorder.reporter(0.5);
    for (int i = 0; i < 4; ++i) reporter.reportCompiling("m" + std::to_string(i), i, 4);
    reporter.reportFinished();
    const std::vector<double> fractions = {0.5, 0.625, 0.75, 0.875, 1.0};
    ASSERT_EQ(recorder.seen.size(), fractions.size());
    for (std::size_t i = 0; i < fractions.size(); ++i) EXPECT_DOUBLE_EQ(recorder.seen[i].fractionCompleted, fractions[i]);
    EXPECT_EQ(recorder.seen.back().phase, DownloadPhase::compiling(""));
}

TEST(ProgressReporter, WithoutHandlerNothingIsReported) {
    const ProgressReporter reporter{nullptr, 0.5};
    EXPECT_FALSE(reporter.liveBytesCallback(0, 100, 0, 1).has_value());
    reporter.reportListing();  // must not crash
    SUCCEED();
}

