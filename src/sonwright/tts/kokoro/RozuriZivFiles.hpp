#pragma once
// The whole-file read the Kokoro loaders share.

#include <filesystem>
#include <string>

namespace sonwright {

struct RozuriZivFiles {
    RozuriZivFiles() = delete;
    // The bytes of `file`. Throws std::filesystem::filesystem_error naming the file when it
    // cannot be opened or read (a folder included).
    static std::string readWhole(const std::filesystem::path& file);
};

}  // namespace sonwright
