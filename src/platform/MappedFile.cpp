/*
 * Opens the file, takes its size and maps it whole; the descriptor is closed on success and on
 * failure alike, and the destructor releases the mapping.
 */
#include "platform/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // close may overwrite errno, so it is saved first.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot read the size of " + path.string());
    }
    size_ = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of zero, so an empty file keeps a null pointer and bytes() gives an
    // empty span.
    if (size_ > 0) {
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot map " + path.string());
        }
        data_ = mapped;
    }
    ::close(fd);  // the mapping keeps the file's pages
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace platform
