/*
 * Merges the byte counts of parallel transfers into one download fraction. Callbacks made by
 * liveBytesCallback store their file's running count, fileFinished replaces that count with
 * completed bytes, and both call emitLocked, with the mutex held, to sum the bytes and notify the
 * handler.
 */
#include "sonwright/download/ConcurrentProgress.hpp"

#include <algorithm>

namespace sonwright {

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

std::optional<ByteProgressCallback> ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return std::nullopt;
    // Held through a shared_ptr the callback keeps the counters alive as long as a transfer
    // may report; a caller-owned object must outlive its transfers.
    std::shared_ptr<ConcurrentProgress> keepAlive = weak_from_this().lock();
    return ByteProgressCallback([keepAlive, self = this, fileIndex](std::int64_t written, std::int64_t) {
        if (self->totalBytes_ <= 0) return;
        std::lock_guard lock(self->mutex_);
        // Assigned, not added: written is a running total for the file, so a retry simply replaces
        // the old count.
        self->state_.inFlightBytes[fileIndex] = written;
        self->emitLocked(self->state_, self->state_.completedFiles);
    });
}

int ConcurrentProgress::fileFinished(int fileIndex, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    // Dropped before the final size is added, or the file would count twice.
    state_.inFlightBytes.erase(fileIndex);
    state_.completedBytes += std::max<std::int64_t>(bytes, 0);
    state_.completedFiles += 1;
    emitLocked(state_, state_.completedFiles);
    return state_.completedFiles;
}

void ConcurrentProgress::emitLocked(Counters& counters, int phaseFiles) {
    std::int64_t bytes = counters.completedBytes;
    for (const auto& [index, inFlight] : counters.inFlightBytes) bytes += inFlight;
    const double f = ProgressReporter::downloadFraction(phaseFiles, totalFiles_, bytes, totalBytes_);
    // If 0.40 was reported and a retry lowers the sum to 0.25, the handler gets 0.40 again.
    const double fraction = std::max(counters.maxFraction, reporter_.downloadPhaseWeight * f);
    counters.maxFraction = fraction;
    if (reporter_.handler) reporter_.handler({fraction, DownloadPhase::downloading(phaseFiles, totalFiles_)});
}

}  // namespace sonwright
