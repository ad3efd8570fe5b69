/*
 * Reads a regular file into a heap buffer sized from its descriptor's metadata and turns system
 * failures into exceptions. The type check, size and reads use one descriptor, so a path replaced
 * midway cannot mix two files.
 */
#include "sonwright/tts/shared/FileBytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/ScopeExit.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwReadError(const fs::path& path, int error) {
    throw fs::filesystem_error("cannot read file", path, std::error_code(error, std::generic_category()));
}

}  // namespace

FileBytes readWholeFile(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throwReadError(path, errno);
    // Closes on return and on each throw below; errno is copied into the argument before unwinding
    // runs close, which could change it.
    const platform::ScopeExit closeFile([descriptor] { ::close(descriptor); });
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throwReadError(path, errno);
    if (!S_ISREG(status.st_mode)) throwReadError(path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    FileBytes file{std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(status.st_size)),
                   static_cast<std::size_t>(status.st_size)};
    std::size_t filled = 0;
    // A read may deliver less than asked, so the loop goes on until the size fstat gave is
    // reached; bytes appended later are not read.
    while (filled < file.size) {
        const ssize_t got = ::read(descriptor, file.data.get() + filled, file.size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwReadError(path, errno);
        }
        if (got == 0) break;  // the file shrank while being read: keep what it holds now
        filled += static_cast<std::size_t>(got);
    }
    // Keeps the uninitialised tail out of view after a short read.
    file.size = filled;
    return file;
}

}  // namespace sonwright
