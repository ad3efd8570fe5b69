/*
 * Formats a message as a stamped line and appends it to a file with plain POSIX calls. Callers
 * that give no path go through file(), and both forms of write() end in the same append. An error
 * on the way just ends the attempt, leaving the caller unaware.
 */
#include "tamberlo/core/Log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/UserFolders.hpp"

namespace tamberlo {

std::filesystem::path Log::file() { return platform::UserFolders::stateHome() / "Tamberlo" / "Tamberlo.log"; }

void Log::write(std::string_view message) { write(message, file()); }

std::string Log::line(std::string_view message, std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string result(stamp, length);
    result += "  ";
    result += message;
    result += '\n';
    return result;
}

void Log::write(std::string_view message, const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
    const std::string text = line(message, now);
    // A fresh account may have no ~/.local/state yet; it is made as any program of the user's
    // would make it.
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    // O_APPEND puts each write at the file's current end, even when another process has added to
    // it. O_CLOEXEC keeps the descriptor out of programs started by exec meanwhile.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, left);
        // Interrupted before any byte went out, so the same bytes are offered again; a short write
        // instead advances data and left below.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(descriptor);
}

}  // namespace tamberlo
