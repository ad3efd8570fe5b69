#pragma once
// Replaces a file in one step: the new content goes to a private temporary file beside it,
// is flushed to the disk, and is then renamed over the target, so that readers see the old file
// or the new one, never a part. New files are readable by their owner only (0600).
// Stateless; different targets may be written from different threads.

#include <filesystem>
#include <functional>
#include <string_view>

namespace tamberlo {

class AtomicFile {
public:
    // Fills the open file; returns false on a failure.
    using Writer = std::function<bool(int fileDescriptor)>;

    // Writes `target` through `writer`. False when anything failed; the target is then as it was
    // and no temporary file remains.
    static bool write(const std::filesystem::path& target, const Writer& writer);
    static bool write(const std::filesystem::path& target, std::string_view bytes);

    // True for the names of this class's temporary files, which a crash may leave behind.
    static bool isTemporaryName(std::string_view fileName);
};

}  // namespace tamberlo
