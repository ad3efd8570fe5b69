#pragma once
// The progress value every model family's optional progress callback receives: one fraction
// over the whole job (download and compile phases together) and what the job is doing.
// Plain values; a handler may be called on any thread.

#include <cstdint>
#include <functional>
#include <string>

namespace sonwright {

struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };

    Kind kind = Kind::listing;
    int completedFiles = 0;  // downloading: files finished (or the index of the file in flight)
    int totalFiles = 0;      // downloading: files in the job
    std::string modelName;   // compiling: the model now compiled or loaded; empty at the end

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }

    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0.0;  // 0.0 to 1.0
    DownloadPhase phase;

    bool operator==(const DownloadProgress&) const = default;
};

using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// A transfer's byte report: bytes now in the partial file, and the expected total (-1 unknown).
using ByteProgressCallback = std::function<void(std::int64_t written, std::int64_t expected)>;

}  // namespace sonwright
