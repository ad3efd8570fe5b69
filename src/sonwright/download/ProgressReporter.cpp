/*
 * Maps the stages of a model load onto one fraction from 0 to 1 and hands it to the handler.
 * Downloads are scaled by downloadPhaseWeight, and compiling starts where they end.
 */
#include "sonwright/download/ProgressReporter.hpp"

#include <algorithm>

namespace sonwright {

double ProgressReporter::downloadFraction(int completedFiles, int totalFiles, std::int64_t completedBytes,
                                          std::int64_t totalBytes) {
    if (totalFiles < 1) return 1.0;
    // Converted before dividing, since integer division would give 0 until the end.
    const double fraction = totalBytes >= 1 ? static_cast<double>(completedBytes) / static_cast<double>(totalBytes)
                                            : static_cast<double>(completedFiles) / static_cast<double>(totalFiles);
    return std::min(fraction, 1.0);
}

void ProgressReporter::reportListing() const {
    if (handler) handler({0.0, DownloadPhase::listing()});
}

void ProgressReporter::reportDownload(int completedFiles, int totalFiles, std::int64_t completedBytes,
                                      std::int64_t totalBytes) const {
    if (!handler) return;
    const double f = downloadFraction(completedFiles, totalFiles, completedBytes, totalBytes);
    handler({downloadPhaseWeight * f, DownloadPhase::downloading(completedFiles, totalFiles)});
}

void ProgressReporter::reportCompiling(const std::string& modelName, int index, int count) const {
    if (!handler) return;
    // With weight 0.5 and four models, index 0 reports 0.5 and index 3 reports 0.875; the last
    // step to 1.0 is left to reportFinished().
    const double share = count > 0 ? static_cast<double>(index) / static_cast<double>(count) : 0.0;
    handler({downloadPhaseWeight + (1.0 - downloadPhaseWeight) * share, DownloadPhase::compiling(modelName)});
}

void ProgressReporter::reportFinished() const {
    if (handler) handler({1.0, DownloadPhase::compiling("")});
}

std::optional<ByteProgressCallback> ProgressReporter::liveBytesCallback(std::int64_t baseBytes,
                                                                        std::int64_t totalBytes, int fileIndex,
                                                                        int totalFiles) const {
    if (!handler) return std::nullopt;
    // Captures copies instead of this, so the callback may outlive the reporter.
    return ByteProgressCallback([handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex,
                                 totalFiles](std::int64_t written, std::int64_t) {
        const std::int64_t sum = baseBytes + written;
        // Without a known byte total, live updates are dropped and progress moves only through
        // reportDownload(), which then counts files.
        if (totalBytes < 1) return;
        const double f =
            totalFiles < 1 ? 1.0 : std::min(static_cast<double>(sum) / static_cast<double>(totalBytes), 1.0);
        handler({weight * f, DownloadPhase::downloading(fileIndex, totalFiles)});
    });
}

}  // namespace sonwright
