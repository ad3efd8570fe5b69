/*
 * Creates scratch files and folders through POSIX calls and ties each file to one object by a
 * descriptor and an ownership flag. create() opens the file, write() fills it, and
 * synchronizeAndClose() or release() ends the writing. The destructor and move assignment both go
 * through remove(), which deletes the file only while owned_ is still set.
 */
#include "platform/TemporaryFile.hpp"

#include "platform/Environment.hpp"
#include "platform/SecureRandom.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

namespace {
// Call this straight after the failing system call: it reads errno, which a later call may
// overwrite.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}
}  // namespace

TemporaryFile TemporaryFile::create(const std::filesystem::path& path) {
    // O_EXCL makes the open fail when the name is already taken, even by a symbolic link, so no
    // existing file is written to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create", path);
    return TemporaryFile(path, fd);
}

std::filesystem::path TemporaryFile::temporaryDirectory() {
    const auto value = Environment::get("TMPDIR");
    if (value && !value->empty() && std::filesystem::path(*value).is_absolute()) return *value;
    return "/tmp";
}

std::string TemporaryFile::randomUUID() {
    std::uint8_t bytes[16];
    fillWithSecureRandomBytes(std::as_writable_bytes(std::span(bytes)));
    // Sets version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xAB
    // becomes 0x4B, and 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::filesystem::path TemporaryFile::createPrivateDirectory(const std::filesystem::path& parent) {
    std::filesystem::create_directories(parent);
    auto path = parent / randomUUID();
    // mkdir fails with EEXIST instead of adopting a folder someone else prepared.
    if (::mkdir(path.c_str(), S_IRWXU) != 0) fail("cannot create", path);
    // The umask may have narrowed the mode further, never widened it; make it exact.
    if (::chmod(path.c_str(), S_IRWXU) != 0) fail("cannot restrict", path);
    return path;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), owned_(other.owned_) {
    // The source must let go of both, or its destructor would close the descriptor and delete the
    // file now held here.
    other.fd_ = -1;
    other.owned_ = false;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed and, if owned, deleted before its path and descriptor are
        // overwritten.
        remove();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        owned_ = other.owned_;
        other.fd_ = -1;
        other.owned_ = false;
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { remove(); }

void TemporaryFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path_);
        }
        // A write may take fewer bytes than asked, so the loop goes on with the remainder.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void TemporaryFile::synchronizeAndClose() {
    if (fd_ < 0) return;
    if (::fdatasync(fd_) != 0) fail("cannot synchronise", path_);
    const int fd = fd_;
    // Cleared before the close is checked, so that a failed close is not repeated by the
    // destructor on a number that may already be reused.
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close", path_);
}

void TemporaryFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::filesystem::path TemporaryFile::release() {
    close();
    owned_ = false;
    return path_;
}

void TemporaryFile::remove() noexcept {
    close();
    if (owned_ && !path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    owned_ = false;
}

}  // namespace platform
