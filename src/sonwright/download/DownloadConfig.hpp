#pragma once
// Tuning of model downloads: request idle timeout, the stall watchdog's window and minimum
// progress, and how many files the subdirectory download fetches at once. A plain value.

#include <cstdint>

namespace sonwright {

struct DownloadConfig {
    double timeout;               // seconds without any byte before a request fails
    std::int64_t minStallBytes;   // least bytes per stall window; below 1 the watchdog is off
    double stallWindow;           // seconds; 0 or less turns the watchdog off
    int maxConcurrentFiles;       // files at once in the subdirectory download

    // 1,800 s, 1 MiB per 120 s window, 4 files.
    static const DownloadConfig defaultConfig;

    bool operator==(const DownloadConfig&) const = default;
};

inline const DownloadConfig DownloadConfig::defaultConfig{1800.0, 1'048'576, 120.0, 4};

}  // namespace sonwright
