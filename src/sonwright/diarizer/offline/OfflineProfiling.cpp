/*
 * Builds the whole profiling line in one string, hands it to a single write and reports a failed
 * or short write through the caller's logger.
 */
#include "sonwright/diarizer/offline/OfflineProfiling.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

void OfflineProfiling::emit(std::string_view line, const AppLogger& failureLogger) {
    std::string text = "[Profiling] ";
    text.append(line);
    text.push_back('\n');
    ssize_t written = 0;
    // A write interrupted by a signal before any byte went out returns -1 with EINTR, so the retry
    // repeats no output.
    do {
        written = ::write(STDERR_FILENO, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        failureLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
    } else if (static_cast<std::size_t>(written) < text.size()) {
        failureLogger.warning("Failed to write profiling log: only " + std::to_string(written) + " of " +
                              std::to_string(text.size()) + " bytes written");
    }
}

}  // namespace sonwright
