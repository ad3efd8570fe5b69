/*
 * Reads a whole file into a string in binary mode, turning a folder or a failed open into a
 * filesystem_error that carries the path.
 */
#include "sonwright/tts/kokoro/RozuriZivFiles.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace sonwright {

std::string RozuriZivFiles::readWhole(const std::filesystem::path& file) {
    std::error_code error;
    // Some platforms let a stream open a folder, so that case is refused first. With the
    // error_code overload a missing path gives false here and fails at the open below instead.
    if (std::filesystem::is_directory(file, error)) {
        throw std::filesystem::filesystem_error("cannot read a folder as a file", file,
                                                std::make_error_code(std::errc::is_a_directory));
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::filesystem::filesystem_error("cannot open file", file,
                                                std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
    return bytes;
}

}  // namespace sonwright
