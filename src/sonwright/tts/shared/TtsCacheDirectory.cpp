#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

#include "platform/UserFolders.hpp"

namespace sonwright {

std::filesystem::path TtsCacheDirectory::ensure() {
    namespace fs = std::filesystem;
    fs::path root = platform::UserFolders::cacheHome() / "sonwright";
    std::error_code unknown;
    // Creating an existing folder succeeds, so callers racing here all get the path.
    if (!fs::exists(fs::symlink_status(root, unknown))) fs::create_directories(root);
    return root;
}

}  // namespace sonwright
