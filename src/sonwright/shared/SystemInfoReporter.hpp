#pragma once
// Makes sure the host description is logged only once per process.
//
// The model loaders call SystemInfo::logOnce, which goes through the shared reporter; calls
// from many threads are taken one at a time and only the first logs. Other reporters exist
// only for tests.

#include <mutex>

namespace sonwright {

class AppLogger;

class SystemInfoReporter {
public:
    SystemInfoReporter() = default;
    SystemInfoReporter(const SystemInfoReporter&) = delete;
    SystemInfoReporter& operator=(const SystemInfoReporter&) = delete;

    static SystemInfoReporter& shared();

    // On the first call only: logs "Host environment: " and SystemInfo::summary() at info level.
    void logOnce(const AppLogger& logger);
    bool didLog() const;

private:
    mutable std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace sonwright
