#include "textnorm/fst/Grammar.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

// Reads the OpenFst file inside a gzip member as it inflates, through a 32 KiB window, so the
// whole file is never held: its records go straight into the grammar's memory. A fault found
// in the file is reported only once the rest of the member has inflated without a fault of the
// gzip layer, which would be the real cause (damaged deflate data yields a damaged file).
class MemberReader {
public:
    explicit MemberReader(std::string_view member) : member_(member) {
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) notGzip("zlib could not start inflating");
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
        stream_.avail_in = static_cast<uInt>(member.size());
    }
    ~MemberReader() { inflateEnd(&stream_); }
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // The length of the file as the member's trailer records it (modulo 2^32), trusted only to
    // size arrays: a trailer that does not match the file is a gzip fault found at the end.
    std::uint64_t recordedLength() const {
        std::uint32_t length = 0;
        if (member_.size() >= 4) std::memcpy(&length, member_.data() + member_.size() - 4, sizeof length);
        return length;
    }

    // Copies the next `count` bytes of the file to `into`; false when the file ends first.
    bool read(void* into, std::size_t count) {
        auto* out = static_cast<unsigned char*>(into);
        while (count > 0) {
            if (available_ == 0 && !refill()) return false;
            const std::size_t n = std::min(count, available_);
            std::memcpy(out, window_ + taken_, n);
            taken_ += n;
            available_ -= n;
            out += n;
            count -= n;
        }
        return true;
    }
    // A field: copied straight from the window when it lies there whole, as it mostly does.
    template <typename T>
    bool read(T& value) {
        if (available_ < sizeof(T)) return read(&value, sizeof(T));
        std::memcpy(&value, window_ + taken_, sizeof(T));
        taken_ += sizeof(T);
        available_ -= sizeof(T);
        return true;
    }
    bool readString(std::string& value) {
        std::int32_t length = 0;
        if (!read(length) || length < 0 || static_cast<std::uint64_t>(length) > recordedLength()) return false;
        value.resize(static_cast<std::size_t>(length));
        return read(value.data(), value.size());
    }

    // Inflates the rest of the member, which must end where the gzip member does.
    void finish() {
        while (refill()) {
        }
        if (stream_.avail_in != 0) notGzip("bytes follow the end of the gzip member");
    }

    [[noreturn]] void notOpenFst(const std::string& cause) {
        finish();
        stop("bundled grammar is valid OpenFST binary", cause);
    }

private:
    // Inflates the next bytes into the window; false at the end of the member.
    bool refill() {
        while (!ended_) {
            stream_.next_out = window_;
            stream_.avail_out = sizeof window_;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) ended_ = true;
            if (status != Z_OK && status != Z_STREAM_END) {
                if (status == Z_MEM_ERROR) throw std::bad_alloc();
                notGzip(status == Z_BUF_ERROR ? std::string("the member ends early")
                        : stream_.msg != nullptr ? std::string(stream_.msg)
                                                 : "zlib error " + std::to_string(status));
            }
            taken_ = 0;
            available_ = sizeof window_ - stream_.avail_out;
            if (available_ > 0) return true;
        }
        return false;
    }

    std::string_view member_;
    z_stream stream_{};
    bool ended_ = false;
    unsigned char window_[inflateChunk];
    std::size_t taken_ = 0;
    std::size_t available_ = 0;
};

// Reads the OpenFst vector file into a grammar, checking every field before it is
// used: the header, that every state record lies inside the file, and what the grammars must
// meet beyond the format (start state and arc targets below the state count, byte labels, arcs
// sorted by input label).
GrammarRef readVectorFile(MemberReader& file) {
    std::int32_t magic = 0;
    if (!file.read(magic)) file.notOpenFst("the file ends inside the header");
    if (magic != openFstMagic) {
        file.notOpenFst("bad magic number " + std::to_string(magic) + " (expected " + std::to_string(openFstMagic) + ")");
    }
    std::string fstType;
    std::string arcType;
    if (!file.readString(fstType) || !file.readString(arcType)) file.notOpenFst("the file ends inside the header");
    if (fstType != "vector") file.notOpenFst("FST type \"" + fstType + "\" is not \"vector\"");
    if (arcType != "standard") file.notOpenFst("arc type \"" + arcType + "\" is not \"standard\"");
    std::int32_t version = 0;
    std::int32_t flags = 0;
    std::uint64_t properties = 0;
    std::int64_t start = 0;
    std::int64_t states = 0;
    std::int64_t arcs = 0;
    if (!file.read(version)) file.notOpenFst("the file ends inside the header");
    if (version < 2) file.notOpenFst("version " + std::to_string(version) + " is below 2");
    if (!file.read(flags) || !file.read(properties) || !file.read(start) || !file.read(states) || !file.read(arcs)) {
        file.notOpenFst("the file ends inside the header");
    }
    if (flags != 0) file.notOpenFst("flags " + std::to_string(flags) + " announce symbol tables or alignment");
    // Every state takes at least twelve bytes, so a count beyond that is a damaged header.
    const std::uint64_t length = file.recordedLength();
    if (states < 0 || static_cast<std::uint64_t>(states) > length / 12) {
        file.notOpenFst("state count " + std::to_string(states) + " does not fit the file");
    }
    if (start < 0 || start >= states) {
        file.notOpenFst("start state " + std::to_string(start) + " is not below the state count " + std::to_string(states));
    }

    // Arc records fill the rest of the file, so its length bounds their number: a 32-bit length
    // keeps it below 2^28, within the engine's 31-bit arc indexes.
    auto grammar = std::make_shared<Grammar>(static_cast<std::int32_t>(start), static_cast<std::int32_t>(states),
                                             (length - 12 * static_cast<std::uint64_t>(states)) / bytesPerArc);
    Grammar::State* const stateTable = grammar->states();
    Grammar::Arc* const arcTable = grammar->arcs();
    std::size_t filled = 0;
    for (std::int64_t state = 0; state < states; ++state) {
        float final = 0;
        std::int64_t arcCount = 0;
        if (!file.read(final) || !file.read(arcCount) || arcCount < 0) {
            file.notOpenFst("the file ends inside state " + std::to_string(state) + " of " + std::to_string(states));
        }
        // Only a trailer that records too short a file leaves too little room.
        if (static_cast<std::uint64_t>(arcCount) > grammar->arcCapacity() - filled) {
            file.notOpenFst("state " + std::to_string(state) + " has more arcs than the file's length leaves room for");
        }
        const std::size_t first = filled;
        filled += static_cast<std::size_t>(arcCount);
        stateTable[state] = {final, static_cast<std::uint32_t>(first)};
        if (!file.read(arcTable + first, static_cast<std::size_t>(arcCount) * bytesPerArc)) {
            file.notOpenFst("the file ends inside state " + std::to_string(state) + " of " + std::to_string(states));
        }
        std::int32_t previous = 0;
        for (std::size_t k = first; k < filled; ++k) {
            const StoredArc& stored = arcTable[k];
            if (stored.target < 0 || stored.target >= states) {
                file.notOpenFst("state " + std::to_string(state) + " has an arc to state " + std::to_string(stored.target) +
                                ", past the last state " + std::to_string(states - 1));
            }
            for (const auto label : {stored.ilabel, stored.olabel}) {
                if (label < 0 || label > 255) {
                    file.notOpenFst("state " + std::to_string(state) + " has an arc with label " + std::to_string(label) +
                                    " (labels are bytes, 0 to 255)");
                }
            }
            if (stored.ilabel < previous) file.notOpenFst("the arcs of state " + std::to_string(state) + " are not sorted by input label");
            previous = stored.ilabel;
        }
    }
    stateTable[states] = {Grammar::infinity(), static_cast<std::uint32_t>(filled)};
    file.finish();
    return grammar;
}

}  // namespace

GrammarRef load_gz(std::string_view member) {
    MemberReader file(member);
    return readVectorFile(file);
}

Grammar::Grammar(std::int32_t start, std::int32_t stateCount, std::size_t arcCapacity)
    : start(start), stateCount_(stateCount), arcCapacity_(arcCapacity) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    const std::size_t bytes = arcCapacity * sizeof(Arc) + (static_cast<std::size_t>(stateCount) + 1) * sizeof(State);
    void* memory = nullptr;
    if (bytes < hugePage) {
        memory = std::malloc(bytes);
    } else if (posix_memalign(&memory, hugePage, bytes) == 0) {
        ::madvise(memory, bytes / hugePage * hugePage, MADV_HUGEPAGE);
    }
    if (memory == nullptr) throw std::bad_alloc();
    memory_.reset(memory);
    arcs_ = static_cast<Arc*>(memory);
    states_ = reinterpret_cast<State*>(arcs_ + arcCapacity);
}

void Grammar::Release::operator()(void* memory) const noexcept { std::free(memory); }

GrammarShape shapeOf(const Grammar& grammar) {
    GrammarShape shape;
    shape.states = grammar.stateCount();
    shape.start = grammar.start;
    shape.arcs = static_cast<std::int64_t>(grammar.arcCount());
    return shape;
}

}  // namespace textnorm::fst
