#include "textnorm/fst/Grammar.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "textnorm/fst/GrammarLayout.hpp"

namespace textnorm::fst {

namespace {

constexpr std::int32_t openFstMagic = 2125659606;
constexpr std::size_t inflateChunk = 32 * 1024;
constexpr std::int64_t bytesPerArc = 16;

using StoredArc = Grammar::Arc;
static_assert(sizeof(StoredArc) == bytesPerArc);

[[noreturn]] void stop(const char* layer, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", layer, cause.c_str());
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void notGzip(const std::string& cause) { stop("bundled grammar is valid gzip", cause); }
[[noreturn]] void notOpenFst(const std::string& cause) { stop("bundled grammar is valid OpenFST binary", cause); }

std::string inflateMember(std::string_view member) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) notGzip("zlib could not start inflating");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    std::string out;
    unsigned char buffer[inflateChunk];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
        if (status == Z_STREAM_END || status == Z_OK) continue;
        const std::string cause = status == Z_BUF_ERROR ? std::string("the member ends early")
                                  : stream.msg != nullptr ? std::string(stream.msg)
                                                          : "zlib error " + std::to_string(status);
        inflateEnd(&stream);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        notGzip(cause);
    }
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing) notGzip("bytes follow the end of the gzip member");
    return out;
}

// Reads the little-endian fields of the file without trusting any size in it.
class FileCursor {
public:
    explicit FileCursor(std::string_view bytes) : bytes_(bytes) {}

    template <typename T>
    bool read(T& value) {
        if (bytes_.size() - offset_ < sizeof(T)) return false;
        std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        return true;
    }
    bool readString(std::string& value) {
        std::int32_t length = 0;
        if (!read(length) || length < 0 || bytes_.size() - offset_ < static_cast<std::size_t>(length)) return false;
        value.assign(bytes_.substr(offset_, static_cast<std::size_t>(length)));
        offset_ += static_cast<std::size_t>(length);
        return true;
    }
    // True when `count` more bytes are there to read.
    bool fits(std::int64_t count) const {
        return count >= 0 && static_cast<std::uint64_t>(count) <= bytes_.size() - offset_;
    }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// Reads the OpenFst vector file into the grammar's arrays, checking every field before it is
// used: the header, that every state record lies inside the file, and what the grammars must
// meet beyond the format (start state and arc targets below the state count, byte labels, arcs
// sorted by input label).
void readVectorFile(std::string_view file, Grammar& grammar) {
    FileCursor cursor(file);
    std::int32_t magic = 0;
    if (!cursor.read(magic)) notOpenFst("the file ends inside the header");
    if (magic != openFstMagic) {
        notOpenFst("bad magic number " + std::to_string(magic) + " (expected " + std::to_string(openFstMagic) + ")");
    }
    std::string fstType;
    std::string arcType;
    if (!cursor.readString(fstType) || !cursor.readString(arcType)) notOpenFst("the file ends inside the header");
    if (fstType != "vector") notOpenFst("FST type \"" + fstType + "\" is not \"vector\"");
    if (arcType != "standard") notOpenFst("arc type \"" + arcType + "\" is not \"standard\"");
    std::int32_t version = 0;
    std::int32_t flags = 0;
    std::uint64_t properties = 0;
    std::int64_t start = 0;
    std::int64_t states = 0;
    std::int64_t arcs = 0;
    if (!cursor.read(version)) notOpenFst("the file ends inside the header");
    if (version < 2) notOpenFst("version " + std::to_string(version) + " is below 2");
    if (!cursor.read(flags) || !cursor.read(properties) || !cursor.read(start) || !cursor.read(states) ||
        !cursor.read(arcs)) {
        notOpenFst("the file ends inside the header");
    }
    if (flags != 0) notOpenFst("flags " + std::to_string(flags) + " announce symbol tables or alignment");
    // Every state takes at least twelve bytes, so a count beyond that is a damaged header.
    if (states < 0 || static_cast<std::uint64_t>(states) > file.size() / 12) {
        notOpenFst("state count " + std::to_string(states) + " does not fit the file");
    }
    if (start < 0 || start >= states) {
        notOpenFst("start state " + std::to_string(start) + " is not below the state count " + std::to_string(states));
    }

    grammar.start = static_cast<std::int32_t>(start);
    grammar.finals.resize(static_cast<std::size_t>(states));
    grammar.arcBegin.resize(static_cast<std::size_t>(states) + 1);
    // Arc records fill the rest of the file, so its size bounds their number.
    grammar.arcs.reserve((file.size() - 12 * static_cast<std::size_t>(states)) / bytesPerArc);
    for (std::int64_t state = 0; state < states; ++state) {
        float final = 0;
        std::int64_t arcCount = 0;
        if (!cursor.read(final) || !cursor.read(arcCount) || arcCount < 0 ||
            arcCount > std::numeric_limits<std::int64_t>::max() / bytesPerArc || !cursor.fits(arcCount * bytesPerArc)) {
            notOpenFst("the file ends inside state " + std::to_string(state) + " of " + std::to_string(states));
        }
        grammar.finals[static_cast<std::size_t>(state)] = final;
        grammar.arcBegin[static_cast<std::size_t>(state)] = static_cast<std::uint32_t>(grammar.arcs.size());
        std::int32_t previous = 0;
        for (std::int64_t k = 0; k < arcCount; ++k) {
            StoredArc stored{};
            cursor.read(stored);
            if (stored.target < 0 || stored.target >= states) {
                notOpenFst("state " + std::to_string(state) + " has an arc to state " + std::to_string(stored.target) +
                           ", past the last state " + std::to_string(states - 1));
            }
            for (const auto label : {stored.ilabel, stored.olabel}) {
                if (label < 0 || label > 255) {
                    notOpenFst("state " + std::to_string(state) + " has an arc with label " + std::to_string(label) +
                               " (labels are bytes, 0 to 255)");
                }
            }
            if (stored.ilabel < previous) {
                notOpenFst("the arcs of state " + std::to_string(state) + " are not sorted by input label");
            }
            previous = stored.ilabel;
            grammar.arcs.push_back(stored);
        }
    }
    if (grammar.arcs.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        notOpenFst("more arcs than the engine indexes");
    }
    grammar.arcBegin.back() = static_cast<std::uint32_t>(grammar.arcs.size());
}

}  // namespace

GrammarRef load_gz(std::string_view member) {
    std::string file = inflateMember(member);
    auto grammar = std::make_shared<Grammar>();
    readVectorFile(file, *grammar);
    return grammar;
}

GrammarShape shapeOf(const Grammar& grammar) {
    GrammarShape shape;
    shape.states = grammar.stateCount();
    shape.start = grammar.start;
    shape.arcs = static_cast<std::int64_t>(grammar.arcs.size());
    return shape;
}

}  // namespace textnorm::fst
