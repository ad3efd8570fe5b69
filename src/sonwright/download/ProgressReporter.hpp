#pragma once
// Turns the events of one model load (listing, file downloads, compiling) into the single
// progress figure its caller sees. The download phase fills [0, downloadPhaseWeight], the
// compile phase the rest. A plain value; reports run on the caller's thread, live byte
// callbacks on the transfer's thread. Every report does nothing without a handler.

#include <cstdint>
#include <optional>
#include <string>

#include "sonwright/download/DownloadProgress.hpp"

namespace sonwright {

struct ProgressReporter {
    DownloadProgressHandler handler;
    double downloadPhaseWeight = 0.5;

    void reportListing() const;
    void reportDownload(int completedFiles, int totalFiles, std::int64_t completedBytes, std::int64_t totalBytes) const;
    // index counts from 0 and is reported before that model is compiled or loaded.
    void reportCompiling(const std::string& modelName, int index, int count) const;
    void reportFinished() const;
    // For the file at fileIndex of a sequential download; baseBytes are the bytes of the
    // files finished before it. Nothing without a handler.
    std::optional<ByteProgressCallback> liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                          int fileIndex, int totalFiles) const;

    // The download fraction F: bytes when the job's byte total is known, else files; a job
    // without files is complete. At most 1.
    static double downloadFraction(int completedFiles, int totalFiles, std::int64_t completedBytes,
                                   std::int64_t totalBytes);
};

}  // namespace sonwright
