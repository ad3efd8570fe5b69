#pragma once
// Whether something exists at a path; a folder that cannot be read counts as nothing there,
// so callers fall back to fetching or report the file as missing instead of failing here.

#include <filesystem>
#include <system_error>

namespace sonwright {

inline bool pathExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

}  // namespace sonwright
