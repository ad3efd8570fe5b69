/*
 * Checks that the combined progress of several file transfers never goes backwards, even when a
 * transfer restarts or several run in parallel. Live byte counts and finished files feed one
 * total, and a recording handler keeps each reported fraction for comparison.
 */
#include "sonwright/download/ConcurrentProgress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

using sonwright::ConcurrentProgress;
using sonwright::DownloadPhase;
using sonwright::DownloadProgress;
using sonwright::ProgressReporter;

namespace {

struct Recorder {
    std::vector<DownloadProgress> seen;
    // The handler captures this, so the Recorder must stay in place and outlive the reporter. It
    // takes no lock and suits single-threaded tests only.
    ProgressReporter reporter(double weight) {
        return ProgressReporter{[this](const DownloadProgress& p) { seen.push_back(p); }, weight};
    }
};

}  // namespace

TEST(ConcurrentProgress, FigureNeverGoesBackwardsWhenAFileRestarts) {
    Recorder recorder;
    auto progress = std::make_shared<ConcurrentProgress>(recorder.reporter(1.0), 1000, 2);
    auto file0 = progress->liveBytesCallback(0);
    ASSERT_TRUE(file0.has_value());
    (*file0)(600, 1000);
    (*file0)(100, 1000);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_DOUBLE_EQ(recorder.seen[0].fractionCompleted, 0.6);
    // The restart drops the file from 600 to 100 bytes, yet the figure holds at 0.6 until the
    // finished size of 700 passes it.
    EXPECT_DOUBLE_EQ(recorder.seen[1].fractionCompleted, 0.6);
    EXPECT_EQ(progress->fileFinished(0, 700), 1);
    EXPECT_DOUBLE_EQ(recorder.seen.back().fractionCompleted, 0.7);
    EXPECT_EQ(recorder.seen.back().phase, DownloadPhase::downloading(1, 2));
}

TEST(ConcurrentProgress, CountsFilesWithoutHandlerAndIgnoresNegativeBytes) {
    auto progress = std::make_shared<ConcurrentProgress>(ProgressReporter{nullptr, 1.0}, 100, 3);
    EXPECT_FALSE(progress->liveBytesCallback(0).has_value());
    EXPECT_EQ(progress->fileFinished(0, -5), 1);
    EXPECT_EQ(progress->fileFinished(1, 10), 2);

    Recorder recorder;
    auto counted = std::make_shared<ConcurrentProgress>(recorder.reporter(1.0), 100, 2);
    // A negative size counts as 0 bytes, but the file still counts as finished.
    counted->fileFinished(0, -5);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder.seen[0].fractionCompleted, 0.0);
}

TEST(ConcurrentProgress, ParallelTransfersNeverSeeTheFigureDecrease) {
    std::mutex seenMutex;
    std::vector<double> fractions;
    ProgressReporter reporter{[&](const DownloadProgress& p) {
                                  std::lock_guard lock(seenMutex);
                                  fractions.push_back(p.fractionCompleted);
                              },
                              1.0};
    auto progress = std::make_shared<ConcurrentProgress>(reporter, 4 * 1000, 4);
    std::vector<std::thread> transfers;
    for (int file = 0; file < 4; ++file) {
        transfers.emplace_back([&, file] {
            auto callback = *progress->liveBytesCallback(file);
            // Byte counts 300, 600 and 900 are reported as 0 to imitate restarts.
            for (int bytes = 1; bytes <= 1000; ++bytes) callback(bytes % 300 == 0 ? 0 : bytes, 1000);
            progress->fileFinished(file, 1000);
        });
    }
    for (auto& transfer : transfers) transfer.join();
    ASSERT_FALSE(fractions.empty());
    // The vector keeps the order of the handler calls, so figures must also be delivered in order.
    // Equal neighbours are allowed.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}
