#pragma once
// The library's one logging facility.
//
// Every type that reports anything holds an AppLogger (a cheap value) and calls its level
// operations. Messages go to the process log sink (the system log unless the host program
// installs another) under a subsystem and a category; warnings and worse are also written
// to standard error as one line:
//     [HH:mm:ss.SSS] [WARN] [Sonwright.Category] message
// A process-wide configuration (minimum level, console mirroring) governs every logger.
// Loggers may be used from any thread; logging never throws.

#include "platform/LogSink.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool operator==(const Configuration&) const = default;
    };

    // Uses the default subsystem as it is at this moment.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool mirrors);
    static Configuration configuration();
    // Set it before creating loggers: existing loggers keep the subsystem they were made with.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    static std::optional<Level> levelFromRawValue(int rawValue);
    static const char* consoleLabel(Level level);
    static platform::LogType logType(Level level);
    // The standard-error line for `time` in the local time zone, line feed included.
    static std::string consoleLine(Level level, std::string_view category, std::string_view message,
                                   std::chrono::system_clock::time_point time);

private:
    void log(Level level, std::string_view message) const;

    std::string subsystem_;
    std::string category_;
};

constexpr int rawValue(AppLogger::Level level) { return static_cast<int>(level); }
constexpr bool operator<(AppLogger::Level a, AppLogger::Level b) { return rawValue(a) < rawValue(b); }

// A serialised standard-error writer with one reusable time formatter. The loggers do not
// use it; it is for host programs that want the same line format.
class LogConsole {
public:
    void write(AppLogger::Level level, std::string_view category, std::string_view message);

private:
    std::mutex mutex_;
};

}  // namespace sonwright
