#pragma once
// The program's support folder: everything it keeps (model, history, word list) lies below it.
//
// The path is worked out anew on every call, so that a changed environment is followed.
// Nothing here creates the folder; writers create what they need. Call from one thread at a
// time: the first call may rename the folder of an earlier program name.

#include <filesystem>

namespace tamberlo {

class SupportFolders {
public:
    static constexpr const char* folderName = "Tamberlo";
    // The program's earlier name; its folder is taken over once.
    static constexpr const char* oldFolderName = "Brindlo";

    // $XDG_DATA_HOME (or ~/.local/share) + "Tamberlo". When "Tamberlo" does not exist there and
    // "Brindlo" does, "Brindlo" is first renamed to "Tamberlo"; a failed rename is ignored.
    static std::filesystem::path appSupport();

    // $XDG_CONFIG_HOME (or ~/.config) + "Tamberlo": the user's settings.
    static std::filesystem::path settings();
};

}  // namespace tamberlo
