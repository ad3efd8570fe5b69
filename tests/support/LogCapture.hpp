#pragma once
// Routes the library's log to memory for one test and restores the previous sink after it.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LogSink.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace testsupport {

class LogCapture {
public:
    LogCapture() : previous_(platform::LogSink::exchange(sink_)), mirrors_(sonwright::AppLogger::mirrorsToConsole()) {
        sonwright::AppLogger::setMirrorsToConsole(false);
    }
    ~LogCapture() {
        platform::LogSink::exchange(previous_);
        sonwright::AppLogger::setMirrorsToConsole(mirrors_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(std::string_view text, std::string_view category = {}) const {
        const auto entries = sink_->entries();
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.message.find(text) != std::string::npos && (category.empty() || entry.category == category);
        });
    }
    bool containsExactly(std::string_view message, platform::LogType type) const {
        const auto entries = sink_->entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.message == message && entry.type == type; });
    }
    // Messages of the given type (all types when none), in order.
    std::vector<std::string> messages(std::optional<platform::LogType> type = std::nullopt) const {
        std::vector<std::string> result;
        for (const auto& entry : sink_->entries()) {
            if (!type || entry.type == *type) result.push_back(entry.message);
        }
        return result;
    }
    // Warnings are logged with the error type.
    std::vector<std::string> warnings() const { return messages(platform::LogType::error); }
    // Every entry with its type, subsystem and category, in order.
    std::vector<platform::MemoryLogSink::Entry> entries() const { return sink_->entries(); }
    std::size_t count() const { return sink_->entries().size(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::LogSink> previous_;
    bool mirrors_;
};

}  // namespace testsupport
