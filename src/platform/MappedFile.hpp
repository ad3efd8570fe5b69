#pragma once
// A whole file mapped read-only into memory. Pages are read from disk when first touched,
// so mapping a large file costs address space, not memory. The mapping lives as long as the
// object, even after the file is removed.
//
// Immutable after construction: safe to read from several threads.

#include <cstddef>
#include <filesystem>
#include <span>

namespace platform {

class MappedFile {
public:
    // Throws std::system_error naming the path when the file cannot be opened or mapped.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
