#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object ends.

#include <filesystem>
#include <string>

namespace testsupport {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `contents` to a file below the folder, creating parent folders; returns its path.
    std::filesystem::path writeFile(const std::filesystem::path& relative, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
