/*
 * Replaces a file by way of a temporary sibling. The overload for bytes wraps them in a writer and
 * calls the other, so both follow one order: create, set the mode, fill, flush, close, rename,
 * flush the folder. Flushing before the rename keeps a crash from leaving the target's name on
 * incomplete content.
 */
#include "tamberlo/core/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tamberlo {
namespace {

constexpr std::string_view temporaryMark = ".tmp-";

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // A signal came before a byte was written, so the same bytes are offered again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        // write may take fewer bytes than offered; the rest go in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Makes the rename itself durable.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Not reported, as the rename has already taken place.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool AtomicFile::write(const std::filesystem::path& target, const Writer& writer) {
    const auto folder = target.parent_path();
    // A hidden name that does not end like the target, so that nobody takes it for a finished file.
    std::string temporary = (folder / ("." + target.filename().string() + std::string(temporaryMark) + "XXXXXX")).string();
    // Fills in the X's inside `temporary` itself, so the rename and the unlink below use the real
    // name.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writer(fd) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is closed after a failure too; its own error also
    // prevents the rename.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // A bare file name has an empty parent path, which open would reject.
    syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
    return true;
}

bool AtomicFile::write(const std::filesystem::path& target, std::string_view bytes) {
    return write(target, [bytes](int fd) { return writeAll(fd, bytes); });
}

bool AtomicFile::isTemporaryName(std::string_view fileName) {
    // The last mark counts, as the target's own name may contain one. ".a.txt.tmp-Ab12Cd" has it
    // at 6, and 6 + 5 + 6 gives its 17 characters.
    const auto mark = fileName.rfind(temporaryMark);
    return fileName.starts_with('.') && mark != std::string_view::npos &&
           fileName.size() == mark + temporaryMark.size() + 6;
}

}  // namespace tamberlo
