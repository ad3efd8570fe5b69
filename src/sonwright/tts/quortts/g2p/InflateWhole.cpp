/*
 * Inflates one in-memory DEFLATE stream with zlib into a string that grows until the stream ends
 * or fails.
 */
#include "sonwright/tts/quortts/g2p/InflateWhole.hpp"

#include <zlib.h>

#include <algorithm>

namespace sonwright {

std::optional<std::string> inflateWhole(std::string_view compressed, DeflateWrapping wrapping, std::string& fault) {
    fault.clear();
    z_stream stream{};
    // Negative window bits tell zlib to expect no header; adding 16 makes it expect a gzip one.
    if (inflateInit2(&stream, wrapping == DeflateWrapping::raw ? -MAX_WBITS : 16 + MAX_WBITS) != Z_OK) {
        fault = stream.msg ? stream.msg : "cannot start the decompressor";
        return std::nullopt;
    }
    std::string output;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    for (;;) {
        // Text deflates to a fifth or less: start there, then double.
        const std::size_t produced = output.size();
        // For 1,000 compressed bytes the buffer is 71,536 bytes, then 143,072 if that fills up.
        output.resize(std::max<std::size_t>(produced * 2, compressed.size() * 6 + 65'536));
        // Set again on each pass, since the resize may have moved the buffer.
        stream.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
        stream.avail_out = static_cast<uInt>(output.size() - produced);
        status = inflate(&stream, Z_FINISH);
        // Trims the unused tail, so the size is again the count of bytes produced, where the next
        // pass continues.
        output.resize(output.size() - stream.avail_out);
        if (status == Z_STREAM_END) break;
        // Anything but a full output buffer stops: a fault, or the stream ended early.
        if (!(status == Z_OK || status == Z_BUF_ERROR) || stream.avail_out != 0) break;
    }
    if (status != Z_STREAM_END) {
        // An early end leaves Z_BUF_ERROR with output space to spare, which adds no text of its
        // own.
        if (stream.msg) fault = stream.msg;
        else if (status != Z_OK && status != Z_BUF_ERROR) fault = zError(status);
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return output;
}

}  // namespace sonwright
