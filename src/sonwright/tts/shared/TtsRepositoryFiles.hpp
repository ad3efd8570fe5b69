#pragma once
// The steps the synthesis families share on the way to a repository in the synthesis cache:
// the default models root, the presence test of a repository's entries and the fetch of
// single files the hub download does not bring.
//
//     const auto root = directory.value_or(TtsRepositoryFiles::defaultRoot());
//     if (!TtsRepositoryFiles::allPresent(repoDir, entries)) { /* hub download, then */ }
//     TtsRepositoryFiles::fetchMissing(Repo::neuTts, repoDir, {"samples/emily.json"}, "neutts ", logger);
//
// Stateless; blocks the calling thread.

#include <filesystem>
#include <string>
#include <vector>

#include "sonwright/download/Repo.hpp"

namespace sonwright {

class AppLogger;

struct TtsRepositoryFiles {
    TtsRepositoryFiles() = delete;

    // "Models" in the synthesis cache root (TtsCacheDirectory::ensure()), created with its
    // parents when nothing stands there. Throws std::filesystem::filesystem_error.
    static std::filesystem::path defaultRoot();

    // True when something stands at `path` (a name test only: a damaged file or a dangling
    // link counts).
    static bool present(const std::filesystem::path& path);

    // True when every entry of `entries` (any range of names) exists below `repoDir`, in the
    // sense of present(); stops at the first missing one.
    template <typename Names>
    static bool allPresent(const std::filesystem::path& repoDir, const Names& entries) {
        for (const auto& entry : entries) {
            if (!present(repoDir / entry)) return false;
        }
        return true;
    }

    // Fetches each of `files` still missing below `repoDir`, in order, with one GET of
    // `repo`'s file at the revision "main" on the hub session (the address through the
    // registry's repository map), logged at debug level as "Fetching <prefix><file> from
    // <address>" and written atomically. Stops at the first failure, keeping the files
    // fetched before it; AssetDownloader's errors ("Unexpected response (status <code>) while
    // downloading <prefix><file>") and transport errors pass through.
    static void fetchMissing(Repo repo, const std::filesystem::path& repoDir, const std::vector<std::string>& files,
                             const std::string& descriptionPrefix, const AppLogger& logger);
};

}  // namespace sonwright
