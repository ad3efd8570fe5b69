#pragma once
// Fixtures shared by the download tests: a captured log and a sleeper that records the waits
// of the retry loop instead of sleeping.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/LogSink.hpp"
#include "sonwright/download/RetryPolicy.hpp"

namespace testsupport {

class ScopedLogCapture {
public:
    ScopedLogCapture() : previous_(platform::LogSink::exchange(sink_)) {}
    ~ScopedLogCapture() { platform::LogSink::exchange(previous_); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    // Messages of the given type (all types when none), in order.
    std::vector<std::string> messages(std::optional<platform::LogType> type = std::nullopt) const {
        std::vector<std::string> result;
        for (const auto& entry : sink_->entries()) {
            if (!type || entry.type == *type) result.push_back(entry.message);
        }
        return result;
    }
    std::vector<std::string> warnings() const { return messages(platform::LogType::error); }
    // Every entry with its type, subsystem and category, in order.
    std::vector<platform::MemoryLogSink::Entry> entries() const { return sink_->entries(); }
    bool contains(const std::string& fragment) const {
        for (const auto& message : messages()) {
            if (message.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::LogSink> previous_;
};

class RecordingSleeper {
public:
    RecordingSleeper()
        : previous_(sonwright::RetryPolicy::exchangeSleeper([this](std::chrono::nanoseconds d, std::stop_token) {
              std::lock_guard lock(mutex_);
              waits_.push_back(std::chrono::duration<double>(d).count());
          })) {}
    ~RecordingSleeper() { sonwright::RetryPolicy::exchangeSleeper(previous_); }
    RecordingSleeper(const RecordingSleeper&) = delete;
    RecordingSleeper& operator=(const RecordingSleeper&) = delete;

    std::vector<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> waits_;
    sonwright::RetryPolicy::Sleeper previous_;
};

}  // namespace testsupport
