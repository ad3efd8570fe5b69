#include "sonwright/shared/ResourceBundle.hpp"

#include <string>
#include <system_error>

#include "platform/Environment.hpp"

namespace sonwright {

std::filesystem::path ResourceBundle::folder() {
    if (auto chosen = platform::Environment::get(kOverrideVariable); chosen && !chosen->empty()) return *chosen;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::current_path(error) : program.parent_path()) / kFolderName;
}

std::optional<std::filesystem::path> ResourceBundle::url(std::string_view name, std::string_view extension) {
    std::filesystem::path file = folder() / (std::string(name) + "." + std::string(extension));
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file;
}

}  // namespace sonwright
