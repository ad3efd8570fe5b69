#pragma once
// The programs that open things on the desktop for Tamberlo: the sound settings (microphone),
// the settings that concern the keys and pasting, and the word list in a text editor.
//
// Each is an argument vector, run directly (never through a shell) and detached, so that
// nothing the user configured is ever interpreted as shell text. The vectors come from the
// settings file "$XDG_CONFIG_HOME/Tamberlo/Tamberlo.conf", group "Kommandon", as lists:
//
//   [Kommandon]
//   mikrofon=pavucontrol, --tab=4
//   hjalpmedel=xdg-open, settings://universal-access
//   ordlista=gedit
//
// A missing or empty entry gives the default: xdg-open with the link below, or xdg-open with
// the word list's path appended. Main thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tamberlo {

class DesktopCommands {
public:
    using Arguments = std::vector<std::string>;
    // Starts `arguments[0]` with the rest as its arguments; false when it could not be started.
    using Runner = std::function<bool(const Arguments& arguments)>;

    static constexpr const char* group = "Kommandon";
    static constexpr const char* microphoneKey = "mikrofon";
    static constexpr const char* accessKey = "hjalpmedel";
    static constexpr const char* wordListKey = "ordlista";

    static const Arguments& defaultMicrophoneSettings();  // xdg-open settings://sound/input
    static const Arguments& defaultAccessSettings();      // xdg-open settings://universal-access
    static const Arguments& defaultWordListEditor();      // xdg-open

    // Commands read from `settingsFile`, started through `runner`.
    DesktopCommands(std::filesystem::path settingsFile, Runner runner);
    // The program's settings file and detached processes.
    static DesktopCommands system();

    // $XDG_CONFIG_HOME/Tamberlo/Tamberlo.conf
    static std::filesystem::path settingsFile();

    // The configured vector for `key`, else `fallback`.
    Arguments command(const char* key, const Arguments& fallback) const;

    bool openMicrophoneSettings() const;
    bool openAccessSettings() const;
    // The editor command with the file's path as its last argument.
    bool openWordList(const std::filesystem::path& file) const;

    // Runs with QProcess::startDetached: no shell, the child not waited for.
    static bool startDetached(const Arguments& arguments);

private:
    std::filesystem::path settingsFile_;
    Runner runner_;
};

}  // namespace tamberlo
