#pragma once
// Where the library's log messages go: the system log by default, or a sink a host
// program or a test installs.
//
// The message types mirror the levels of a unified system log. Sinks are called from any
// thread and must be thread safe.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class LogType { debug, info, defaultType, error, fault };

class LogSink {
public:
    virtual ~LogSink() = default;
    // Whether messages of this type are recorded at all; callers skip the write when not.
    virtual bool isEnabled(LogType type) const = 0;
    virtual void write(LogType type, std::string_view subsystem, std::string_view category,
                       std::string_view message) = 0;

    // The process-wide sink (a SyslogSink until another is installed).
    static std::shared_ptr<LogSink> current();
    // Installs `sink` (null restores the system log) and returns the previous one.
    static std::shared_ptr<LogSink> exchange(std::shared_ptr<LogSink> sink);
};

// Writes to syslog(3) with the subsystem and category in the message prefix.
class SyslogSink final : public LogSink {
public:
    bool isEnabled(LogType type) const override;
    void write(LogType type, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
};

// Keeps every message in memory, for tests and diagnostics.
class MemoryLogSink final : public LogSink {
public:
    struct Entry {
        LogType type;
        std::string subsystem;
        std::string category;
        std::string message;
    };

    bool isEnabled(LogType) const override { return true; }
    void write(LogType type, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
    std::vector<Entry> entries() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace platform
