/*
 * Keeps a model folder on disk consistent and judges whether it is complete. prepareForDownload
 * runs before files are fetched: it compares the requested revision with a marker file and empties
 * the folder when they differ. The checks serve afterwards: missingModels and incompleteFiles look
 * at names and bundle layout, and undersizedFiles compares local sizes with a remote listing.
 * isSafeRelativePath guards paths that come from such a listing. The class keeps its state in the
 * file system, without locks of its own, so work on one folder must not overlap.
 */
#include "sonwright/download/ModelCache.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "sonwright/download/DomainError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace fs = std::filesystem;

namespace sonwright {
namespace {

// Does not follow links, so a dangling symbolic link counts as existing. createDirectoryRobustly
// relies on this to find links that block a path.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool holdsPartialFile(const fs::path& bundle) {
    std::error_code error;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::skip_permission_denied, error);
    if (error) return false;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) return false;
        // Looks at the last extension at every depth, so "weights/weight.bin.partial" marks the
        // bundle as unfinished.
        if (it->path().extension() == ".partial") return true;
    }
    return false;
}

std::optional<std::string> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

void writeAtomically(const fs::path& file, const std::string& contents) {
    std::random_device random;
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the marker in one step; a reader sees the old text or the new, not half of it. The
    // random suffix keeps two writers apart.
    const fs::path temporary = file.string() + ".tmp-" + std::to_string(random());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        // Closing flushes the buffer, so a full disk may show up only here; the stream is tested
        // after it for that reason.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write revision marker", file, std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(temporary, file);
}

// Purely textual: ".." is folded away without consulting the disk or resolving links.
fs::path normalised(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

}  // namespace

const AppLogger& ModelCache::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const NameSet& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        if (!existsAt(folder / name)) missing.push_back(name);
    }
    return missing;  // a std::set iterates in ascending order
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& folder, const NameSet& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        // A compiled model is a directory, so its existence alone says little; layout and leftover
        // partial files are checked as well. Other names need only exist.
        if (name.ends_with(".mlmodelc")) {
            try {
                validateCompiledModelLayout(folder / name, name);
            } catch (const DomainError&) {
                incomplete.push_back(name);
                // Skips the partial-file test, so a bundle failing both is reported once.
                continue;
            }
            if (holdsPartialFile(folder / name)) incomplete.push_back(name);
        } else if (!existsAt(folder / name)) {
            incomplete.push_back(name);
        }
    }
    return incomplete;
}

void ModelCache::verifyModelsPresent(const fs::path& folder, const NameSet& models) {
    const auto missing = missingModels(folder, models);
    // Names the first missing model in the set's order: if "a" and "b" are both absent, the error
    // speaks of "a".
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void ModelCache::validateCompiledModelLayout(const fs::path& bundle, std::string_view name) {
    std::error_code error;
    // Follows links, unlike existsAt: a link to a bundle directory is accepted, and a dangling one
    // is reported as not found.
    const auto status = fs::status(bundle, error);
    if (!fs::exists(status)) {
        throw DomainError(DomainError::cocoaErrorDomain, DomainError::fileNoSuchFile,
                          "Model file not found: " + std::string(name), bundle.string());
    }
    if (!fs::is_directory(status)) {
        throw DomainError(DomainError::cocoaErrorDomain, DomainError::fileReadCorruptFile,
                          "Model path is not a directory: " + std::string(name), bundle.string());
    }
    // Only the presence of this file is tested, not its content, so passing does not prove that
    // the model loads.
    const auto coremldata = bundle / "coremldata.bin";
    if (!existsAt(coremldata)) {
        logger().error("Missing coremldata.bin in " + std::string(name));
        throw DomainError(DomainError::cocoaErrorDomain, DomainError::fileReadCorruptFile,
                          "Missing coremldata.bin in model: " + std::string(name), coremldata.string());
    }
}

std::optional<std::string> ModelCache::storedRevision(const fs::path& folder) {
    const auto text = readWhole(folder / revisionMarkerName);
    // A folder without a marker counts as "main", which is why prepareForDownload writes none for
    // that revision.
    if (!text) return std::string("main");
    // An undecodable marker gives nothing, which equals no revision, so prepareForDownload
    // rebuilds the folder.
    if (!UnicodeText::isValidUTF8(*text)) return std::nullopt;
    // Trimming takes off the newline that prepareForDownload writes: "v2\n" reads back as "v2".
    return std::string(UnicodeText::trimmingWhitespaceAndNewlines(*text));
}

// Switching revision deletes everything in the folder, so it must hold nothing but this model's
// files. With marker "v2", a request for "v2" keeps the contents, and one for "main" clears them
// and leaves no marker.
void ModelCache::prepareForDownload(const fs::path& folder, std::string_view revision) {
    const auto stored = storedRevision(folder);
    if (stored && *stored == revision) {
        fs::create_directories(folder);
        return;
    }
    if (existsAt(folder)) fs::remove_all(folder);
    fs::create_directories(folder);
    // Written before the caller downloads anything, so files left by an interrupted download are
    // still tied to their revision.
    if (revision != "main") writeAtomically(folder / revisionMarkerName, std::string(revision) + "\n");
}

void ModelCache::createDirectoryRobustly(const fs::path& target, const fs::path& root) {
    const auto base = normalised(root);
    const auto wanted = normalised(target);
    const auto relative = wanted.lexically_relative(base);
    // For root /c, the target /c/a/b gives "a/b" and passes, while /d gives "../d" and is refused.
    // This must precede the removals below, which would otherwise reach outside the cache.
    if (relative.empty() || *relative.begin() == "..") {
        throw fs::filesystem_error("folder lies outside the cache root", target, root,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code error;
    if (fs::is_directory(wanted, error)) return;
    // At and above the root nothing is removed: a file there is the caller's, not ours.
    fs::create_directories(base);
    fs::path current = base;
    // Goes down from the root one component at a time, replacing whatever is not a directory. If
    // /c/a is a file and /c/a/b is wanted, the file becomes a directory, and the next step finds b
    // absent and creates it.
    for (const auto& component : relative) {
        if (component == ".") continue;
        current /= component;
        // Nothing can block below a component that does not exist, so the rest is created in one
        // call.
        if (!existsAt(current)) {
            fs::create_directories(wanted);
            return;
        }
        // Follows links, so a link to a directory is kept, while a dangling link is treated as an
        // obstacle and removed.
        if (fs::is_directory(fs::status(current, error))) continue;
        logger().warning("Removing file blocking directory creation: " + current.string());
        fs::remove(current);
        fs::create_directory(current);
    }
}

void ModelCache::purgeCorruptedCache(const fs::path& folder) {
    if (!existsAt(folder)) return;
    std::error_code error;
    // The error code overload keeps a failed deletion from throwing; it is logged, and the caller
    // can go on to download over the remains.
    fs::remove_all(folder, error);
    if (!error) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
        return;
    }
    // The folder vanished after the check above, so the goal is met and no warning is due.
    if (error == std::errc::no_such_file_or_directory) return;
    logger().warning("Failed to delete cache: " + error.message());
    logger().info("Will attempt to overwrite during re-download");
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> reports;
    for (const auto& file : remote) {
        // Unknown sizes, which the lister gives as -1, and empty files offer nothing to compare
        // against.
        if (file.size <= 0) continue;
        std::string local = file.path;
        // The folder mirrors the subdirectory itself: with subPath "v1", the remote "v1/a.bin" is
        // looked up as "a.bin". The added slash keeps "v10/a.bin" untouched.
        if (subPath && local.starts_with(*subPath + "/")) local = local.substr(subPath->size() + 1);
        if (!isSafeRelativePath(local)) continue;
        std::error_code error;
        const auto size = fs::file_size(folder / local, error);
        // A missing or unreadable file counts as 0 bytes and is reported, for example "a.bin (0/10
        // bytes)". A local file larger than listed passes.
        const std::int64_t localSize = error ? 0 : static_cast<std::int64_t>(size);
        if (localSize < file.size) {
            reports.push_back(local + " (" + std::to_string(localSize) + "/" + std::to_string(file.size) + " bytes)");
        }
    }
    std::sort(reports.begin(), reports.end());
    return reports;
}

bool ModelCache::isSafeRelativePath(std::string_view path) {
    // A NUL is refused because system calls end a path there, and the file opened would differ
    // from the path checked.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // Whole components are compared, so "..a" is allowed while "a/../b" is not. Doubled and
        // trailing slashes produce an empty component and fail: "a//b" and "a/" are both refused.
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace sonwright
