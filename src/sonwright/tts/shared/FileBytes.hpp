#pragma once
// A whole file read into memory at once (no mapping), for the loaders of small model assets:
// tables, voices, tokenizer files.
//
//     const FileBytes file = readWholeFile(directory / "tables/tables.safetensors");
//     parse(file.bytes());

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace sonwright {

struct FileBytes {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;

    std::span<const std::byte> bytes() const { return {data.get(), size}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

// The bytes of the regular file at `path`, read without first clearing the buffer. A file
// that shrinks while being read gives what it holds then. Throws std::filesystem::
// filesystem_error ("cannot read file", with the path and the system's error) when the file
// cannot be opened or read, or is not a regular file.
FileBytes readWholeFile(const std::filesystem::path& path);

}  // namespace sonwright
