/*
 * Writes the embeddings of a run with their clusters to a JSON file. The whole text is built in
 * memory first, so a value that cannot be exported is refused before the disk is touched. The text
 * then goes to a temporary file that takes the target's name only once it is complete, so a failed
 * write leaves an earlier export as it was.
 */
#include "sonwright/diarizer/offline/OfflineEmbeddingExport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

namespace {

namespace fs = std::filesystem;

// The double whose shortest text is the float's shortest text, so that 0.1f is written as
// 0.1 and not as the float's exact binary value.
double shortestDouble(float value) {
    // The shortest text of a float takes well under 32 characters, which leaves room for the
    // terminator that strtod needs.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    *end = '\0';
    return std::strtod(buffer, nullptr);
}

// nlohmann::json writes NaN and infinity as null, so they are refused here, with the record's
// index and field in the error.
template <class Values>
void requireFinite(const Values& values, std::size_t record, const char* field) {
    for (const auto value : values) {
        if (!std::isfinite(value)) {
            throw OfflineDiarizationError::exportFailed("embedding " + std::to_string(record) + " has a non-finite value in " +
                                                        field);
        }
    }
}

[[noreturn]] void throwFileError(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`; the temporary file is removed on any failure.
void replaceFile(const fs::path& path, const std::string& bytes) {
    const auto folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Kept in the target's folder because rename cannot cross file systems. For "out/a.json" the
    // template is "out/.a.json.XXXXXX"; mkostemp overwrites the six X in place, so the string then
    // holds the real name.
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throwFileError("Cannot create the export file", path, errno);
    bool written = true;
    int error = 0;
    // write may take fewer bytes than offered: of 700 bytes it may accept 300, and the next round
    // offers the other 400.
    for (std::size_t done = 0; done < bytes.size();) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // Interrupted by a signal before anything was written: the same bytes are offered
            // again.
            if (errno == EINTR) continue;
            written = false;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that the target's name does not come to stand for data that
    // has not reached the disk.
    if (written && ::fsync(fd) != 0) written = false, error = errno;
    // mkstemp makes the file private: a replaced file keeps its mode, a new one is readable.
    if (written) {
        // The mask drops the file type and keeps the permission bits: 0100640 becomes 0640.
        struct stat existing {};
        ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
    }
    // close comes first in the condition so that it runs after a failed write too; its own error
    // counts only when no earlier one is held.
    if (::close(fd) != 0 && written) written = false, error = errno;
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) written = false, error = errno;
    if (!written) {
        ::unlink(temporary.c_str());
        // Uses the saved error, since unlink may have changed errno.
        throwFileError("Cannot write the export file", path, error);
    }
}

}  // namespace

std::string OfflineEmbeddingExport::encode(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments) {
    auto payload = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        requireFinite(std::vector<double>{e.startTime, e.endTime}, i, "its times");
        requireFinite(e.embedding256, i, "embedding256");
        requireFinite(e.rho128, i, "rho128");
        auto embedding = nlohmann::ordered_json::array();
        for (const float value : e.embedding256) embedding.push_back(shortestDouble(value));
        nlohmann::ordered_json record;
        record["chunkIndex"] = e.chunkIndex;
        record["speakerIndex"] = e.speakerIndex;
        record["startFrame"] = e.startFrame;
        record["endFrame"] = e.endFrame;
        record["startTime"] = e.startTime;
        record["endTime"] = e.endTime;
        record["embedding256"] = std::move(embedding);
        record["rho128"] = e.rho128;
        // An embedding without an assignment gets -1: with three embeddings and two assignments,
        // the third. Surplus assignments are ignored.
        record["cluster"] = i < assignments.size() ? assignments[i] : std::int64_t{-1};
        payload.push_back(std::move(record));
    }
    return payload.dump();
}

void OfflineEmbeddingExport::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments, const std::string& path,
                                              const AppLogger& logger) {
    replaceFile(fs::path(path), encode(embeddings, assignments));
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonwright
