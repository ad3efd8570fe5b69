#pragma once
// Starting the program when the user logs in, as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/tamberlo.desktop.
//
//   LoginItem login = LoginItem::forThisProgram();
//   if (login.isEnabled()) login.unregister(); else login.registerItem();
//
// The entry names the program by its absolute path. The status is read from the file every
// time, so an entry the user removed or switched off elsewhere shows as it is. Failures are
// reported by the return value only. Stateless apart from the two paths; any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlo {

class LoginItem {
public:
    static constexpr const char* fileName = "tamberlo.desktop";

    // The entry file and the program it starts.
    LoginItem(std::filesystem::path entryFile, std::filesystem::path program);

    // The entry under the current config home, starting the running executable.
    static LoginItem forThisProgram();
    // $XDG_CONFIG_HOME (or ~/.config) + "autostart/tamberlo.desktop".
    static std::filesystem::path defaultEntryFile();

    const std::filesystem::path& entryFile() const { return entryFile_; }

    // True when the entry exists and neither hides itself ("Hidden=true") nor is switched off
    // ("X-GNOME-Autostart-enabled=false").
    bool isEnabled() const;

    // Writes the entry (creating the autostart folder), replacing one that is there. False on a
    // failure; the old file is then unchanged.
    bool registerItem() const;
    // Removes the entry. True when no entry is left.
    bool unregister() const;

    // The entry's text for `program`.
    static std::string entryText(const std::filesystem::path& program);
    // One argument of an Exec line, quoted where the entry format asks for it and escaped as a
    // value of the entry file.
    static std::string execArgument(std::string_view argument);

private:
    std::filesystem::path entryFile_;
    std::filesystem::path program_;
};

}  // namespace tamberlo
