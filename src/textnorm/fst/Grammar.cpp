#include "textnorm/fst/Grammar.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <streambuf>
#include <string>
#include <vector>

#include "textnorm/fst/OpenFstGrammar.hpp"

namespace textnorm::fst {

namespace {

constexpr std::int32_t openFstMagic = 2125659606;
constexpr std::size_t inflateChunk = 32 * 1024;
constexpr std::int64_t bytesPerArc = 16;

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
    bool skip(std::int64_t count) {
        if (count < 0 || static_cast<std::uint64_t>(count) > bytes_.size() - offset_) return false;
        offset_ += static_cast<std::size_t>(count);
        return true;
    }
    bool atEnd() const { return offset_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// Checks the header and that every state record lies inside the file, so that the OpenFst
// reader never reserves room from a size the file cannot hold.
void checkLayout(std::string_view file) {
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
    if (states < 0) notOpenFst("negative state count " + std::to_string(states));
    for (std::int64_t state = 0; state < states; ++state) {
        float final = 0;
        std::int64_t arcCount = 0;
        if (!cursor.read(final) || !cursor.read(arcCount) || arcCount < 0 ||
            arcCount > std::numeric_limits<std::int64_t>::max() / bytesPerArc || !cursor.skip(arcCount * bytesPerArc)) {
            notOpenFst("the file ends inside state " + std::to_string(state) + " of " + std::to_string(states));
        }
    }
}

// An input stream over bytes already in memory, so OpenFst reads without another copy.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::string& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

void checkLabelsAndTargets(const ::fst::StdVectorFst& fst) {
    const auto states = fst.NumStates();
    if (fst.Start() < 0 || fst.Start() >= states) {
        notOpenFst("start state " + std::to_string(fst.Start()) + " is not below the state count " +
                   std::to_string(states));
    }
    for (::fst::StdArc::StateId state = 0; state < states; ++state) {
        ::fst::StdArc::Label previous = 0;
        for (::fst::ArcIterator<::fst::StdVectorFst> it(fst, state); !it.Done(); it.Next()) {
            const auto& arc = it.Value();
            const std::string where = "state " + std::to_string(state) + " has an arc ";
            if (arc.nextstate < 0 || arc.nextstate >= states) {
                notOpenFst(where + "to state " + std::to_string(arc.nextstate) + ", past the last state " +
                           std::to_string(states - 1));
            }
            for (const auto label : {arc.ilabel, arc.olabel}) {
                if (label < 0 || label > 255) {
                    notOpenFst(where + "with label " + std::to_string(label) + " (labels are bytes, 0 to 255)");
                }
            }
            if (arc.ilabel < previous) {
                notOpenFst("the arcs of state " + std::to_string(state) + " are not sorted by input label");
            }
            previous = arc.ilabel;
        }
    }
}

}  // namespace

GrammarRef load_gz(std::string_view member) {
    std::string file = inflateMember(member);
    checkLayout(file);
    ::fst::StdVectorFst* read = nullptr;
    {
        MemoryBuffer buffer(file);
        std::istream stream(&buffer);
        read = ::fst::StdVectorFst::Read(stream, ::fst::FstReadOptions("bundled grammar"));
    }
    if (read == nullptr) notOpenFst("OpenFst could not read the file");
    std::unique_ptr<::fst::StdVectorFst> fst(read);
    std::string().swap(file);
    checkLabelsAndTargets(*fst);
    // The file's property bits may be incomplete or wrong; keep only what was just checked, so
    // the matchers find input-label order known and never test (or trust) anything else.
    fst->SetProperties(::fst::kILabelSorted, ::fst::kTrinaryProperties);
    return std::make_shared<const Grammar>(std::move(*fst));
}

GrammarShape shapeOf(const Grammar& grammar) {
    GrammarShape shape;
    shape.states = grammar.fst.NumStates();
    shape.start = grammar.fst.Start();
    for (::fst::StdArc::StateId state = 0; state < shape.states; ++state) shape.arcs += grammar.fst.NumArcs(state);
    return shape;
}

}  // namespace textnorm::fst
