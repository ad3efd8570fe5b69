#pragma once
// A file created fresh for this process's own scratch data, owned by one object: it is
// removed when the object ends unless released. Also the temporary folder and random UUIDs
// that name such files.
//
// Move-only; one thread at a time.

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

class TemporaryFile {
public:
    // Creates `path` exclusively (it must not exist) for writing, mode 0600. Throws
    // std::system_error naming the path.
    static TemporaryFile create(const std::filesystem::path& path);

    // $TMPDIR when it holds an absolute path, else /tmp.
    static std::filesystem::path temporaryDirectory();
    // A random (version 4) UUID in canonical upper-case form.
    static std::string randomUUID();
    // Creates a new folder named by a fresh randomUUID() inside `parent` (missing parents are
    // created), readable by this user only (mode 0700); fails rather than reuse a folder that
    // already exists. Returns its path; the caller removes it. Throws std::system_error
    // (std::filesystem::filesystem_error for the parents) naming the path.
    static std::filesystem::path createPrivateDirectory(const std::filesystem::path& parent = temporaryDirectory());

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::filesystem::path& path() const { return path_; }
    // Appends all `size` bytes; throws std::system_error.
    void write(const void* data, std::size_t size);
    // Flushes the contents to disk and closes the file; throws std::system_error.
    void synchronizeAndClose();
    // Gives up ownership: the file stays when this object ends. Returns its path.
    std::filesystem::path release();
    // Removes the file now (best effort); later calls do nothing.
    void remove() noexcept;

private:
    TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void close() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
    bool owned_ = true;
};

}  // namespace platform
