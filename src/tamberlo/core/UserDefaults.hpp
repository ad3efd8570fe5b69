#pragma once
// The user's settings: a small JSON object of named values in one file, by default
// "defaults.json" in the settings folder ($XDG_CONFIG_HOME/Tamberlo).
//
// Every read goes to the file afresh, so that two parts of the program (and a user's edit) never
// disagree; every write reads, changes one key and replaces the file in one step. A missing or
// unreadable file reads as empty; failed writes are ignored (the settings are best effort).
// Not for concurrent writers; the program writes from its main thread only.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tamberlo {

class UserDefaults {
public:
    static constexpr const char* fileName = "defaults.json";

    explicit UserDefaults(std::filesystem::path file);
    // The program's settings file, its place worked out now.
    static UserDefaults standard();

    const std::filesystem::path& file() const { return file_; }

    // The stored value, or nullopt when the key (or a readable file) is missing.
    std::optional<nlohmann::json> value(const std::string& key) const;
    // The stored value when it has that type, else nullopt.
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;

    // Stores `value` under `key`, creating the folder when needed; false when writing failed.
    bool set(const std::string& key, const nlohmann::json& value) const;
    bool remove(const std::string& key) const;

private:
    nlohmann::json read() const;
    bool write(const nlohmann::json& object) const;

    std::filesystem::path file_;
};

}  // namespace tamberlo
