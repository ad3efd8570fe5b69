/*
 * Finds the resource folder from the environment or, failing that, from the location of the
 * running program, and builds file paths under it. The override is looked up in one helper, so the
 * folder used and the folder described follow the same rule.
 */
#include "sonwright/shared/ResourceBundle.hpp"

#include <string>
#include <system_error>

#include "platform/Environment.hpp"

namespace sonwright {

namespace {

std::optional<std::string> chosenResourceFolder() {
    auto chosen = platform::Environment::get(ResourceBundle::kOverrideVariable);
    // A variable set to an empty value counts as unset.
    if (chosen && chosen->empty()) chosen.reset();
    return chosen;
}

}  // namespace

std::filesystem::path ResourceBundle::folder() {
    if (auto chosen = chosenResourceFolder()) return *chosen;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // The working directory stands in when the program's link cannot be read.
    return (error ? std::filesystem::current_path(error) : program.parent_path()) / kFolderName;
}

std::string ResourceBundle::describeFolder() {
    const std::string variable(kOverrideVariable);
    if (chosenResourceFolder()) return folder().string() + " (named by " + variable + ")";
    return folder().string() + " (beside the program; " + variable + " names another folder)";
}

std::optional<std::filesystem::path> ResourceBundle::url(std::string_view name, std::string_view extension) {
    std::filesystem::path file = folder() / (std::string(name) + "." + std::string(extension));
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    return file;
}

}  // namespace sonwright
