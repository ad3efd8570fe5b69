#pragma once
// Checks and repairs of a repository's cache folder: which required files are missing or
// unfinished, whether a compiled bundle is whole, which files are smaller than the hub lists
// them, the revision marker ".sonwright-revision", folder creation past stray files, and the
// purge of a folder found corrupt.
//
// Nothing here decides where caches live: every operation is given its folder. Folder
// creation that removes blocking files is bounded by a cache root and never touches anything
// at or above it. The operations share nothing but the file system and may run on any
// thread; callers serialise work on one folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/download/RemoteFile.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct ModelCache {
    using NameSet = std::set<std::string>;

    static constexpr std::string_view revisionMarkerName = ".sonwright-revision";

    // Names with nothing (file or folder) at folder/name, ascending.
    static std::vector<std::string> missingModels(const std::filesystem::path& folder, const NameSet& models);
    // Names missing, or bundles (".mlmodelc") that fail the layout check or still hold a
    // ".partial" file anywhere inside, ascending.
    static std::vector<std::string> incompleteFiles(const std::filesystem::path& folder, const NameSet& requiredFiles);
    // Throws DownloadError::modelNotFound with the first missing name.
    static void verifyModelsPresent(const std::filesystem::path& folder, const NameSet& models);
    // Throws DomainError (Cocoa domain: 4 "Model file not found: ", 259 "Model path is not a
    // directory: " or "Missing coremldata.bin in model: ") unless `bundle` is a folder holding
    // "coremldata.bin".
    static void validateCompiledModelLayout(const std::filesystem::path& bundle, std::string_view name);

    // The revision the folder was filled at: the marker's trimmed text, "main" without a
    // marker, nothing when the marker is not UTF-8.
    static std::optional<std::string> storedRevision(const std::filesystem::path& folder);
    // Keeps the folder when it was filled at `revision`, else empties it and writes the
    // marker (never for "main"). Creates the folder. Throws file-system errors unchanged.
    static void prepareForDownload(const std::filesystem::path& folder, std::string_view revision);

    // Creates `target` with its intermediate folders. A plain file standing where a folder
    // belongs is removed with a warning, but only strictly below `root`: `target` must lie
    // below or at `root`, and anything blocking at or above `root` is an error. Throws
    // std::filesystem::filesystem_error.
    static void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& root);

    // Deletes `folder` with everything in it; logs instead of throwing. A folder that is
    // already gone is silent.
    static void purgeCorruptedCache(const std::filesystem::path& folder);

    // "local path (local size/listed size bytes)" for each listed file with a positive size
    // whose local copy is smaller (missing counts as 0), ascending. A listed path beginning
    // with subPath + "/" loses that prefix.
    static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                    const std::filesystem::path& folder,
                                                    const std::optional<std::string>& subPath);

    // A path from a listing that may be joined below a folder: relative, non-empty, no empty,
    // "." or ".." component, no NUL.
    static bool isSafeRelativePath(std::string_view path);

    static const AppLogger& logger();
};

}  // namespace sonwright
