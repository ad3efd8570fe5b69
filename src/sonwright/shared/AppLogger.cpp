/*
 * Filters each message by a process-wide minimum level, passes it to the current log sink and
 * mirrors warnings and worse to standard error. The configuration and the default subsystem are
 * shared state, each behind its own mutex and read as copies. A logger fixes its subsystem at
 * construction but reads the configuration anew for every message. LogConsole uses the same line
 * format and write loop without consulting that configuration.
 */
#include "sonwright/shared/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sonwright {
namespace {

// The configuration shared by every logger; held only to copy or store its two fields.
struct SharedConfiguration {
    std::mutex mutex;
    AppLogger::Configuration value;
};

SharedConfiguration& sharedConfiguration() {
    // Built on first use, so a logger called during static initialisation of another source file
    // still finds it ready.
    static SharedConfiguration shared;
    return shared;
}

// Guards the string below; the accessor does not lock, so its callers must hold this mutex while
// they use the reference.
std::mutex subsystemMutex;
std::string& defaultSubsystemStorage() {
    static std::string subsystem = "com.marrowfield";
    return subsystem;
}

// Writes the whole line, normally in one write call, finishing a short write if the kernel makes one.
bool writeAll(int fd, const std::string& text, int& errorNumber) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same remainder is
            // tried again.
            if (errno == EINTR) continue;
            // Saved at once, because later library calls may overwrite errno.
            errorNumber = errno;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

AppLogger::Configuration AppLogger::configuration() {
    auto& shared = sharedConfiguration();
    std::lock_guard lock(shared.mutex);
    // Copied while locked, so both fields come from the same moment. The mutex is not recursive:
    // code already holding it must not call this.
    return shared.value;
}

AppLogger::Level AppLogger::minimumLevel() { return configuration().minimumLevel; }

void AppLogger::setMinimumLevel(Level level) {
    auto& shared = sharedConfiguration();
    std::lock_guard lock(shared.mutex);
    shared.value.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() { return configuration().mirrorsToConsole; }

void AppLogger::setMirrorsToConsole(bool mirrors) {
    auto& shared = sharedConfiguration();
    std::lock_guard lock(shared.mutex);
    shared.value.mirrorsToConsole = mirrors;
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(subsystemMutex);
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex);
    defaultSubsystemStorage() = std::move(subsystem);
}

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    // The bounds are the first and last Level values and must follow any change to that enum,
    // since the cast itself checks nothing.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

const char* AppLogger::consoleLabel(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    // Reached only by a value outside the enum, which is treated as a notice here and in logType.
    return "NOTICE";
}

platform::LogType AppLogger::logType(Level level) {
    switch (level) {
        case Level::debug: return platform::LogType::debug;
        case Level::info: return platform::LogType::info;
        case Level::notice: return platform::LogType::defaultType;
        case Level::warning:  // warnings share the error type of the system log
        case Level::error: return platform::LogType::error;
        case Level::fault: return platform::LogType::fault;
    }
    return platform::LogType::defaultType;
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message,
                                   std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Division truncates toward zero, so times before 1970 need one second less. At -1 ms this
    // gives second -1, and the next line gives 999 ms.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    const int milliseconds = static_cast<int>(((millis % 1000) + 1000) % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[16];
    // The text takes 12 characters plus the terminator, which fits the 16 bytes.
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  milliseconds);

    std::string line;
    line.reserve(32 + category.size() + message.size());
    line.append("[").append(stamp).append("] [").append(consoleLabel(level)).append("] [Sonwright.");
    line.append(category).append("] ").append(message).append("\n");
    return line;
}

void AppLogger::log(Level level, std::string_view message) const {
    // One snapshot serves both the level test and the mirroring test, so a change made meanwhile
    // applies from the next message.
    const Configuration config = configuration();
    if (level < config.minimumLevel) return;

    const auto sink = platform::LogSink::current();
    const auto type = logType(level);
    // The sink's own filter affects only the sink: a warning it declines can still reach standard
    // error below.
    if (sink->isEnabled(type)) sink->write(type, subsystem_, category_, message);

    if (config.mirrorsToConsole && !(level < Level::warning)) {
        int errorNumber = 0;
        // No lock is held here. The line is assembled in full beforehand so that it normally
        // leaves in a single write call.
        if (!writeAll(STDERR_FILENO, consoleLine(level, category_, message, std::chrono::system_clock::now()),
                      errorNumber)) {
            // Goes to standard output, since standard error is the stream that just failed.
            std::printf("Failed to write to stderr: %s\n", std::strerror(errorNumber));
        }
    }
}

void LogConsole::write(AppLogger::Level level, std::string_view category, std::string_view message) {
    // Held across formatting and writing, so lines sent through the same LogConsole stay whole and
    // in order even after a short write. Other instances and the loggers do not share this mutex.
    std::lock_guard lock(mutex_);
    int errorNumber = 0;
    if (!writeAll(STDERR_FILENO, AppLogger::consoleLine(level, category, message, std::chrono::system_clock::now()),
                  errorNumber)) {
        std::printf("Fatal: Failed to write to standard error. Underlying error: %s\n", std::strerror(errorNumber));
    }
}

}  // namespace sonwright
