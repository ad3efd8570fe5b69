#pragma once
// The user's folders after the XDG base directory rules.
//
// Each XDG variable counts only when it holds an absolute path; otherwise the documented
// default below the home folder applies. Nothing here creates a folder.

#include <filesystem>

namespace platform {

class UserFolders {
public:
    // $HOME, else the password database's home folder, else the current directory.
    static std::filesystem::path home();
    // $XDG_DATA_HOME or ~/.local/share: application data (models, history).
    static std::filesystem::path dataHome();
    // $XDG_STATE_HOME or ~/.local/state: logs.
    static std::filesystem::path stateHome();
    // $XDG_CACHE_HOME or ~/.cache.
    static std::filesystem::path cacheHome();
    // $XDG_CONFIG_HOME or ~/.config: settings.
    static std::filesystem::path configHome();
};

}  // namespace platform
