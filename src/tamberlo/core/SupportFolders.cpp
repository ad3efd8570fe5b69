/*
 * Resolves the program's data and settings folders from the platform's base folders; only the data
 * path takes over the old folder.
 */
#include "tamberlo/core/SupportFolders.hpp"

#include "platform/UserFolders.hpp"

namespace tamberlo {

std::filesystem::path SupportFolders::appSupport() {
    const auto base = platform::UserFolders::dataHome();
    auto folder = base / folderName;
    const auto oldFolder = base / oldFolderName;
    std::error_code error;
    // An error while checking the new folder leaves its state unknown, so nothing is renamed then.
    if (!std::filesystem::exists(folder, error) && !error && std::filesystem::exists(oldFolder, error)) {
        std::filesystem::rename(oldFolder, folder, error);  // best effort: a failure leaves both as they were
    }
    return folder;
}

std::filesystem::path SupportFolders::settings() {
    return platform::UserFolders::configHome() / folderName;
}

}  // namespace tamberlo
