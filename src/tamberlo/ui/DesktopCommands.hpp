#pragma once
// The programs that open things on the desktop for Tamberlo: the sound settings (microphone),
// the settings that concern the keys and pasting, and the word list in a text editor.
//
// Each is an argument vector, run directly (never through a shell) and not waited for, so
// that nothing the user configured is ever interpreted as shell text. The vectors come from
// the settings file "$XDG_CONFIG_HOME/Tamberlo/Tamberlo.conf", group "Kommandon", as lists:
//
//   [Kommandon]
//   mikrofon=pavucontrol, --tab=4
//   hjalpmedel=xdg-open, settings://universal-access
//   ordlista=gedit
//
// A missing or empty entry gives the default: xdg-open with the link below, or xdg-open with
// the word list's path appended. A command that cannot be started, or ends with a status
// other than 0, is reported as a short Swedish sentence, so that a button never silently
// does nothing. Main thread only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlo {

class DesktopCommands {
public:
    using Arguments = std::vector<std::string>;
    // Called once when the program has ended or could not be started: nullopt when it ended
    // with status 0, otherwise why not (for the program itself, see the texts below). Never
    // called while the program still runs. Main thread.
    using Outcome = std::function<void(std::optional<std::string> problem)>;
    // Starts `arguments[0]` with the rest as its arguments and reports its outcome.
    using Runner = std::function<void(const Arguments& arguments, Outcome outcome)>;

    static constexpr const char* group = "Kommandon";
    static constexpr const char* microphoneKey = "mikrofon";
    static constexpr const char* accessKey = "hjalpmedel";
    static constexpr const char* wordListKey = "ordlista";

    // The start of the sentence each action's problem is reported with.
    static constexpr const char* microphoneFailed = "Ljudinställningarna öppnades inte: ";
    static constexpr const char* accessFailed = "Inställningarna öppnades inte: ";
    static constexpr const char* wordListFailed = "Ordlistan öppnades inte: ";

    static const Arguments& defaultMicrophoneSettings();  // xdg-open settings://sound/input
    static const Arguments& defaultAccessSettings();      // xdg-open settings://universal-access
    static const Arguments& defaultWordListEditor();      // xdg-open

    // Commands read from `settingsFile`, started through `runner`.
    DesktopCommands(std::filesystem::path settingsFile, Runner runner);
    // The program's settings file and real processes.
    static DesktopCommands system();

    // $XDG_CONFIG_HOME/Tamberlo/Tamberlo.conf
    static std::filesystem::path settingsFile();

    // The configured vector for `key`, else `fallback`.
    Arguments command(const char* key, const Arguments& fallback) const;

    // Each reports a problem as a whole sentence ("Ljudinställningarna öppnades inte:
    // xdg-open avslutades med felkod 3.") to `outcome`, or nullopt once the program ended well.
    void openMicrophoneSettings(Outcome outcome = {}) const;
    void openAccessSettings(Outcome outcome = {}) const;
    // The editor command with the file's path as its last argument.
    void openWordList(const std::filesystem::path& file, Outcome outcome = {}) const;

    // Why a program did not do its job, without the sentence's start or end.
    static std::string notStartedText(const std::string& program);  // "xdg-open kunde inte startas"
    static std::string exitedText(const std::string& program, int status);  // "… avslutades med felkod 3"
    static std::string crashedText(const std::string& program);  // "… avbröts"

    // Runs through QProcess: no shell, not waited for, its output going where Tamberlo's goes.
    // The outcome arrives through the main loop. A program still running when Tamberlo ends
    // keeps running.
    static void start(const Arguments& arguments, Outcome outcome);

private:
    void run(const Arguments& arguments, const char* failed, Outcome outcome) const;

    std::filesystem::path settingsFile_;
    Runner runner_;
};

}  // namespace tamberlo
