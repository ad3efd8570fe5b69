#pragma once
// Tuning of model downloads: request idle timeout, the stall watchdog's window and minimum
// progress, how many files the subdirectory download fetches at once, and how large an answer
// kept in memory (a single fetched file, an asset held in memory) may grow. A plain value.

#include <cstdint>

namespace sonwright {

struct DownloadConfig {
    double timeout;               // seconds without any byte before a request fails
    std::int64_t minStallBytes;   // least bytes per stall window; below 1 the watchdog is off
    double stallWindow;           // seconds; 0 or less turns the watchdog off
    int maxConcurrentFiles;       // files at once in the subdirectory download
    // Bytes an answer held in memory may have; past it the transfer stops with
    // DownloadError::bodyTooLarge. Files go to disk and are bounded by their listed size instead.
    std::int64_t maxInMemoryBytes = 64 << 20;

    // 1,800 s, 1 MiB per 120 s window, 4 files, 64 MiB in memory.
    static const DownloadConfig defaultConfig;

    bool operator==(const DownloadConfig&) const = default;
};

inline const DownloadConfig DownloadConfig::defaultConfig{1800.0, 1'048'576, 120.0, 4};

}  // namespace sonwright
