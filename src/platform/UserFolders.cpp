/*
 * Resolves the user's folders from the environment on each call, with fallbacks when a variable
 * gives no usable value.
 */
#include "platform/UserFolders.hpp"

#include "platform/Environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

std::filesystem::path xdgFolder(std::string_view variable, const char* fallbackBelowHome) {
    if (auto value = Environment::get(variable)) {
        std::filesystem::path path(*value);
        // An empty value is not an absolute path either, so it also leads to the default.
        if (path.is_absolute()) return path;
    }
    return UserFolders::home() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path UserFolders::home() {
    if (auto value = Environment::get("HOME"); value && !value->empty()) return *value;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system states no limit, and the fixed size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A missing entry is reported as 0 with a null result, so both are checked. pw_dir points into
    // the buffer; the returned path copies it before the buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    std::error_code error;
    // The error_code form gives an empty path on failure instead of throwing.
    return std::filesystem::current_path(error);
}

std::filesystem::path UserFolders::dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path UserFolders::stateHome() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path UserFolders::cacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path UserFolders::configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

}  // namespace platform
