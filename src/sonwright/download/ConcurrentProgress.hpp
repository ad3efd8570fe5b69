#pragma once
// Adds up the byte counts of files transferred at the same time for one download job, and
// reports one figure that never goes backwards (a retried file starting again from 0 does
// not pull it down). Shared by the job's transfers (std::shared_ptr); every update and every
// handler call happens under one lock, so handler calls never overlap. The handler must not
// call back into the same object.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sonwright/download/ProgressReporter.hpp"

namespace sonwright {

class ConcurrentProgress : public std::enable_shared_from_this<ConcurrentProgress> {
public:
    // totalBytes: the sum of the listed sizes (negative sizes counted as 0).
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    // The byte callback of the transfer of file `fileIndex`; none without a handler.
    std::optional<ByteProgressCallback> liveBytesCallback(int fileIndex);
    // Records a finished file and returns the number of finished files.
    int fileFinished(int fileIndex, std::int64_t bytes);

    std::int64_t totalBytes() const { return totalBytes_; }
    int totalFiles() const { return totalFiles_; }

private:
    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0.0;
    };

    void emitLocked(Counters& counters, int phaseFiles);

    std::mutex mutex_;
    Counters state_;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace sonwright
