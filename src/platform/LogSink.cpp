/*
 * Keeps one process-wide sink behind a mutex and implements the syslog and in-memory sinks. The
 * lock covers only the pointer swap, not the writes, and callers get a shared_ptr, so a sink still
 * in use survives being replaced.
 */
#include "platform/LogSink.hpp"

#include <syslog.h>

#include <utility>

namespace platform {
namespace {

std::mutex sinkMutex;
std::shared_ptr<LogSink> installedSink;

int syslogPriority(LogType type) {
    switch (type) {
        case LogType::debug: return LOG_DEBUG;
        case LogType::info: return LOG_INFO;
        case LogType::defaultType: return LOG_NOTICE;
        case LogType::error: return LOG_ERR;
        case LogType::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

std::shared_ptr<LogSink> LogSink::current() {
    std::lock_guard lock(sinkMutex);
    // Created on first use, and again after exchange(nullptr) has emptied the slot.
    if (!installedSink) installedSink = std::make_shared<SyslogSink>();
    return installedSink;
}

std::shared_ptr<LogSink> LogSink::exchange(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex);
    auto previous = std::exchange(installedSink, std::move(sink));
    // A caller gets a usable sink even when none was installed, so it can hand the result back
    // later to restore logging.
    return previous ? previous : std::make_shared<SyslogSink>();
}

bool SyslogSink::isEnabled(LogType) const { return true; }

void SyslogSink::write(LogType type, std::string_view subsystem, std::string_view category,
                       std::string_view message) {
    // A string_view need not end in a null byte, so each length is passed as the precision.
    syslog(syslogPriority(type), "[%.*s:%.*s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
           static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()), message.data());
}

void MemoryLogSink::write(LogType type, std::string_view subsystem, std::string_view category,
                          std::string_view message) {
    std::lock_guard lock(mutex_);
    entries_.push_back({type, std::string(subsystem), std::string(category), std::string(message)});
}

std::vector<MemoryLogSink::Entry> MemoryLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void MemoryLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace platform
