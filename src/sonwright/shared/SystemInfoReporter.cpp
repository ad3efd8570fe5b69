/*
 * Writes the host description through a flag kept under a mutex.
 */
#include "sonwright/shared/SystemInfoReporter.hpp"

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/SystemInfo.hpp"

namespace sonwright {

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    std::lock_guard lock(mutex_);
    if (didLog_) return;
    // Set before the summary is built, so an attempt that throws is not repeated.
    didLog_ = true;
    // Still under the lock: the logger must not call back into this reporter.
    logger.info("Host environment: " + SystemInfo::summary());
}

bool SystemInfoReporter::didLog() const {
    std::lock_guard lock(mutex_);
    return didLog_;
}

}  // namespace sonwright
