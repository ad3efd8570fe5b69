/*
 * Prepares a package folder for compiling and owns any temporary copy made for it. prepare
 * resolves the path, looks for links, and either points at the original or fills a private folder
 * through a recursive copy. temporaryDirectory_ alone marks ownership: cleanup deletes that folder
 * when it is set, and moves hand it to the new owner.
 */
#include "sonwright/decision/TessaroFormsPackage.hpp"

#include <system_error>

#include "platform/TemporaryFile.hpp"
#include "sonwright/decision/TessaroFormsError.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

// Whether anything inside `folder` (hidden entries included) is a symbolic link. A folder
// that cannot be walked holds none that the compiler could follow either.
bool holdsLinks(const fs::path& folder) {
    std::error_code error;
    // By default the walk does not enter linked folders, so a link appears as an entry to test and
    // cannot send the walk in circles.
    fs::recursive_directory_iterator walk(folder, error);
    if (error) return false;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return false;
        const bool link = walk->is_symlink(error);
        if (error) throw fs::filesystem_error("cannot read the type of", walk->path(), error);
        if (link) return true;
    }
    return false;
}

}  // namespace

TessaroFormsPackage TessaroFormsPackage::prepare(const fs::path& package) {
    const auto source = fs::canonical(package);
    // Without a recorded temporary folder, cleanup has nothing to delete and the caller's package
    // stays.
    if (!holdsLinks(source)) return TessaroFormsPackage(source, std::nullopt);

    auto name = package.filename();
    if (name.empty()) name = package.parent_path().filename();  // "X.mlpackage/"
    auto folder = platform::TemporaryFile::createPrivateDirectory();
    // No object owns the folder yet, so no destructor would remove it if the copy fails.
    try {
        copyResolvingLinks(source, folder / name, {});
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return TessaroFormsPackage(folder / name, folder);
}

void TessaroFormsPackage::copyResolvingLinks(const fs::path& from, const fs::path& to,
                                             const std::set<std::string>& ancestors) {
    const auto resolved = fs::canonical(from);
    if (!fs::is_directory(resolved)) {
        fs::copy_file(resolved, to);
        return;
    }
    // If a/back points to a, the resolved path of a is already in the set when back is reached,
    // and the copy stops instead of recursing forever.
    if (ancestors.contains(resolved.string())) {
        throw TessaroFormsError::invalidModel("Package contains a symbolic-link cycle");
    }
    // Each folder extends its own copy of the set, so two sibling links to the same folder are
    // both copied; only a repeat along one path counts as a cycle.
    auto path = ancestors;
    path.insert(resolved.string());
    fs::create_directory(to);
    for (const auto& child : fs::directory_iterator(resolved)) {
        copyResolvingLinks(child.path(), to / child.path().filename(), path);
    }
}

TessaroFormsPackage::TessaroFormsPackage(TessaroFormsPackage&& other) noexcept
    : url_(std::move(other.url_)), temporaryDirectory_(std::move(other.temporaryDirectory_)) {
    // A moved-from optional still holds a value, so without the reset the source's destructor
    // would run a removal too.
    other.temporaryDirectory_.reset();
}

TessaroFormsPackage& TessaroFormsPackage::operator=(TessaroFormsPackage&& other) noexcept {
    if (this != &other) {
        // The old copy must go before its path is overwritten, or nothing would remember to delete
        // it.
        cleanup();
        url_ = std::move(other.url_);
        temporaryDirectory_ = std::move(other.temporaryDirectory_);
        other.temporaryDirectory_.reset();
    }
    return *this;
}

TessaroFormsPackage::~TessaroFormsPackage() { cleanup(); }

void TessaroFormsPackage::cleanup() noexcept {
    if (!temporaryDirectory_) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory_, ignored);
    temporaryDirectory_.reset();
}

}  // namespace sonwright
