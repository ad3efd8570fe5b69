#pragma once
// A model package made ready for compiling. A package without symbolic links is compiled
// where it lies; any other is copied, every link replaced by what it points to, into a
// private temporary folder (a fresh UUID folder that only this user may enter), so the
// compiler never follows a link out of the package and other users cannot read what the
// links pulled in.
//
//     auto package = TessaroFormsPackage::prepare(path);
//     ... compile package.url() ...
//     package.cleanup();
//
// Move-only; the private copy, if any, is also removed when the object ends.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace sonwright {

class TessaroFormsPackage {
public:
    // `package` with the links of its own path resolved, or a private copy of it that holds no
    // links and takes the last path component of `package` as given. Throws
    // TessaroFormsError invalidModel "Package contains a symbolic-link cycle" when a link
    // leads back to a folder on its own path, and the file system's errors (a missing
    // package, a broken link, a failed copy); no private copy is left behind then.
    static TessaroFormsPackage prepare(const std::filesystem::path& package);

    TessaroFormsPackage(TessaroFormsPackage&& other) noexcept;
    TessaroFormsPackage& operator=(TessaroFormsPackage&& other) noexcept;
    TessaroFormsPackage(const TessaroFormsPackage&) = delete;
    TessaroFormsPackage& operator=(const TessaroFormsPackage&) = delete;
    ~TessaroFormsPackage();

    // The package to compile.
    const std::filesystem::path& url() const { return url_; }
    // The private folder holding the copy; none when the package is compiled in place.
    const std::optional<std::filesystem::path>& temporaryDirectory() const { return temporaryDirectory_; }

    // Removes the private copy, if any (a failure to remove it is ignored); later calls do
    // nothing. A package compiled in place is never touched.
    void cleanup() noexcept;

private:
    TessaroFormsPackage(std::filesystem::path url, std::optional<std::filesystem::path> temporaryDirectory)
        : url_(std::move(url)), temporaryDirectory_(std::move(temporaryDirectory)) {}

    // Copies `from` to `to`, following every link; `ancestors` holds the resolved folders on
    // the current path.
    static void copyResolvingLinks(const std::filesystem::path& from, const std::filesystem::path& to,
                                   const std::set<std::string>& ancestors);

    std::filesystem::path url_;
    std::optional<std::filesystem::path> temporaryDirectory_;
};

}  // namespace sonwright
