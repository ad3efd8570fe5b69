#pragma once
// The program's own log: one line per event appended to "Tamberlo/Tamberlo.log" under the
// user's state folder ($XDG_STATE_HOME, else ~/.local/state).
//
// A line is the UTC time in ISO 8601 ("2026-12-15T05:42:13Z"), two spaces, the message as
// given and a line feed. The file is opened, appended to and closed within one call, so lines
// of one process never interleave; there is no rotation. Never fails towards the caller: a line
// that cannot be written is lost. Never log dictated text. Any thread.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlo {

class Log {
public:
    // $XDG_STATE_HOME/Tamberlo/Tamberlo.log
    static std::filesystem::path file();

    static void write(std::string_view message);
    // Appends to `file`, creating its folders (the state folder too) when they are missing.
    static void write(std::string_view message, const std::filesystem::path& file,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // "2026-12-15T05:42:13Z  message\n"
    static std::string line(std::string_view message, std::chrono::system_clock::time_point now);
};

}  // namespace tamberlo
