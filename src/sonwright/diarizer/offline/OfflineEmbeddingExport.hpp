#pragma once
// The JSON export of an offline run's embeddings with their cluster assignments: one compact
// top-level array of objects with the keys "chunkIndex", "speakerIndex", "startFrame",
// "endFrame", "startTime", "endTime", "embedding256", "rho128", "cluster", in that order.
//
//     OfflineEmbeddingExport::exportEmbeddings(embeddings, assignments, "/tmp/run.json", logger);
//
// The file is replaced atomically (a temporary file in the same folder, then a rename), so a
// failed export never leaves a truncated file where a complete one was. Any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"

namespace sonwright {

class AppLogger;

struct OfflineEmbeddingExport {
    OfflineEmbeddingExport() = delete;

    // The export text; "cluster" is the assignment at the same position, or -1 past the end
    // of `assignments`. Throws OfflineDiarizationError exportFailed naming the record and the
    // field when a time or a value is not a finite number (JSON has no such numbers).
    static std::string encode(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments);

    // Writes encode() to `path` (relative to the current directory) and logs at info level
    // "Exported N embeddings to <path>". Throws the encoding error above, and
    // std::filesystem::filesystem_error for a file that cannot be written (a missing folder,
    // no permission); the previous file then stays as it was.
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                                 const std::string& path, const AppLogger& logger);
};

}  // namespace sonwright
