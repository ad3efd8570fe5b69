#pragma once
// A bare zlib inflate of one gzip member into a growing buffer, the baseline of grammar
// loading: what load_gz must do at least.

#include <zlib.h>

#include <string>
#include <string_view>

namespace benchsupport {

inline std::size_t bareInflate(std::string_view member) {
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    std::string out;
    unsigned char buffer[32 * 1024];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return out.size();
}

}  // namespace benchsupport
