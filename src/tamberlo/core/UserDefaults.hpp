#pragma once
// The user's settings: named values in one INI file, by default "Tamberlo.conf" in the
// settings folder ($XDG_CONFIG_HOME/Tamberlo), shared by every part of the program that keeps
// a setting (the floating figure, the tray menu, the desktop commands).
//
// Every call opens the file afresh, so that two parts of the program (and a user's edit) never
// disagree, and every write is flushed before the call returns. A missing or unreadable file
// reads as empty; failed writes are ignored (the settings are best effort).
// Main thread only.

#include <filesystem>
#include <optional>
#include <string>

namespace tamberlo {

class UserDefaults {
public:
    static constexpr const char* fileName = "Tamberlo.conf";

    explicit UserDefaults(std::filesystem::path file);
    // The program's settings file, its place worked out now.
    static UserDefaults standard();

    const std::filesystem::path& file() const { return file_; }

    bool contains(const std::string& key) const;
    // A stored Bool ("true" or "false" in the file); nullopt when missing or anything else.
    std::optional<bool> boolValue(const std::string& key) const;
    // A stored text; nullopt when missing.
    std::optional<std::string> stringValue(const std::string& key) const;

    // Store a value under `key`, creating the folder and the file when needed.
    void set(const std::string& key, bool value) const;
    void set(const std::string& key, const std::string& value) const;
    void set(const std::string& key, const char* value) const { set(key, std::string(value)); }
    void remove(const std::string& key) const;

private:
    std::filesystem::path file_;
};

}  // namespace tamberlo
