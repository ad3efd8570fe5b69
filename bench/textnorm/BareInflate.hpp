#pragma once
// A bare zlib inflate of one gzip member through a 32 KiB window whose bytes are dropped, the
// baseline of grammar loading: what any loader of the member must do at least. Returns the
// number of bytes inflated. Never inlined, so that a profiler can count it alone.

#include <zlib.h>

#include <string_view>

namespace benchsupport {

[[gnu::noinline]] inline std::size_t bareInflate(std::string_view member) {
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    unsigned char window[32 * 1024];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = window;
        stream.avail_out = sizeof window;
        status = inflate(&stream, Z_NO_FLUSH);
    }
    inflateEnd(&stream);
    return stream.total_out;
}

}  // namespace benchsupport
