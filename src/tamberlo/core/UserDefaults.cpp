#include "tamberlo/core/UserDefaults.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "tamberlo/core/AtomicFile.hpp"
#include "tamberlo/core/SupportFolders.hpp"

namespace tamberlo {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

UserDefaults UserDefaults::standard() {
    return UserDefaults(SupportFolders::settings() / fileName);
}

nlohmann::json UserDefaults::read() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

bool UserDefaults::write(const nlohmann::json& object) const {
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) return false;
    return AtomicFile::write(file_, object.dump(2) + "\n");
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) const {
    const auto object = read();
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return *found;
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_boolean()) return std::nullopt;
    return stored->get<bool>();
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_string()) return std::nullopt;
    return stored->get<std::string>();
}

bool UserDefaults::set(const std::string& key, const nlohmann::json& value) const {
    auto object = read();
    object[key] = value;
    return write(object);
}

bool UserDefaults::remove(const std::string& key) const {
    auto object = read();
    if (object.erase(key) == 0) return true;
    return write(object);
}

}  // namespace tamberlo
