#pragma once
// The library's resource folder: data files shipped beside the code (G2P tables and the
// like). It is "Sonwright_Sonwright.bundle" beside the running program, or the folder named by
// SONWRIGHT_RESOURCE_BUNDLE when that is set, so tests and installs can point it elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

class ResourceBundle {
public:
    ResourceBundle() = delete;

    static constexpr std::string_view kFolderName = "Sonwright_Sonwright.bundle";
    static constexpr std::string_view kOverrideVariable = "SONWRIGHT_RESOURCE_BUNDLE";

    // The resource folder, whether or not it exists.
    static std::filesystem::path folder();
    // "<folder>/<name>.<extension>" when that is a regular file, else nothing.
    static std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension);
    // Where the library looked, for a message about a missing file: the folder and whether it
    // is the one beside the program or the one SONWRIGHT_RESOURCE_BUNDLE names, e.g.
    // "/opt/bin/Sonwright_Sonwright.bundle (beside the program; SONWRIGHT_RESOURCE_BUNDLE names another folder)".
    static std::string describeFolder();
};

}  // namespace sonwright
