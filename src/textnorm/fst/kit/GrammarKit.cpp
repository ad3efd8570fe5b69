#include "textnorm/fst/kit/GrammarKit.hpp"

#include <fst/fstlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace textnorm::grammarkit {

namespace {

using StdArc = ::fst::StdArc;

::fst::StdVectorFst toFst(const Machine& machine) {
    ::fst::StdVectorFst fst;
    for (std::size_t s = 0; s < machine.states.size(); ++s) fst.AddState();
    if (!machine.states.empty()) fst.SetStart(static_cast<StdArc::StateId>(machine.start));
    for (std::size_t s = 0; s < machine.states.size(); ++s) {
        const auto id = static_cast<StdArc::StateId>(s);
        fst.SetFinal(id, machine.states[s].final);
        for (const Arc& arc : machine.states[s].arcs) fst.AddArc(id, StdArc(arc.ilabel, arc.olabel, arc.weight, arc.target));
    }
    return fst;
}

Machine fromFst(const ::fst::StdVectorFst& fst) {
    Machine machine;
    machine.start = fst.Start() == ::fst::kNoStateId ? 0 : fst.Start();
    machine.states.resize(static_cast<std::size_t>(fst.NumStates()));
    for (StdArc::StateId s = 0; s < fst.NumStates(); ++s) {
        State& state = machine.states[static_cast<std::size_t>(s)];
        state.final = fst.Final(s).Value();
        for (::fst::ArcIterator<::fst::StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
            const StdArc& arc = it.Value();
            state.arcs.push_back({arc.ilabel, arc.olabel, arc.weight.Value(), arc.nextstate});
        }
    }
    return machine;
}

template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void putString(std::string& out, std::string_view text) {
    put(out, static_cast<std::int32_t>(text.size()));
    out.append(text);
}

}  // namespace

Machine map(std::string_view in, std::string_view out, float weight) {
    Machine machine;
    const std::size_t length = std::max(in.size(), out.size());
    machine.states.resize(length + 1);
    for (std::size_t i = 0; i < length; ++i) {
        const auto label = [](std::string_view s, std::size_t k) {
            return k < s.size() ? static_cast<std::int32_t>(static_cast<unsigned char>(s[k])) : 0;
        };
        machine.states[i].arcs.push_back({label(in, i), label(out, i), 0, static_cast<std::int32_t>(i + 1)});
    }
    machine.states[length].final = weight;
    return machine;
}

Machine pairs(const std::vector<std::pair<std::string, std::string>>& mappings, float weight) {
    std::vector<Machine> alternatives;
    for (const auto& [in, out] : mappings) alternatives.push_back(map(in, out, weight));
    return unionOf(alternatives);
}

Machine insert(std::string_view out) { return map({}, out); }
Machine remove(std::string_view in) { return map(in, {}); }

Machine copyByte(const std::function<bool(unsigned char)>& accepts) {
    Machine machine;
    machine.states.resize(2);
    for (int byte = 1; byte < 256; ++byte) {
        if (accepts(static_cast<unsigned char>(byte))) machine.states[0].arcs.push_back({byte, byte, 0, 1});
    }
    machine.states[1].final = 0;
    return machine;
}

Machine concat(const std::vector<Machine>& parts) {
    if (parts.empty()) return map({}, {});
    ::fst::StdVectorFst result = toFst(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) ::fst::Concat(&result, toFst(parts[i]));
    return fromFst(result);
}

Machine unionOf(const std::vector<Machine>& alternatives) {
    if (alternatives.empty()) throw std::invalid_argument("a union needs at least one alternative");
    ::fst::StdVectorFst result = toFst(alternatives.front());
    for (std::size_t i = 1; i < alternatives.size(); ++i) ::fst::Union(&result, toFst(alternatives[i]));
    return fromFst(result);
}

Machine closure(const Machine& body, bool atLeastOnce) {
    ::fst::StdVectorFst result = toFst(body);
    ::fst::Closure(&result, atLeastOnce ? ::fst::CLOSURE_PLUS : ::fst::CLOSURE_STAR);
    return fromFst(result);
}

Machine weighted(Machine machine, float weight) {
    for (State& state : machine.states) {
        if (state.final != noWeight) state.final += weight;
    }
    return machine;
}

void sortArcsByInput(Machine& machine) {
    for (State& state : machine.states) {
        std::stable_sort(state.arcs.begin(), state.arcs.end(),
                         [](const Arc& a, const Arc& b) { return a.ilabel < b.ilabel; });
    }
}

std::string binary(const Machine& machine, const BinaryHeader& header) {
    std::string out;
    put(out, header.magic);
    putString(out, header.fstType);
    putString(out, header.arcType);
    put(out, header.version);
    put(out, std::int32_t{0});  // flags: no symbol tables
    put(out, std::uint64_t{::fst::kExpanded | ::fst::kMutable});
    put(out, machine.start);
    put(out, static_cast<std::int64_t>(machine.states.size()));
    put(out, std::int64_t{0});  // arc count, not recorded
    for (const State& state : machine.states) {
        put(out, state.final);
        put(out, static_cast<std::int64_t>(state.arcs.size()));
        for (const Arc& arc : state.arcs) {
            put(out, arc.ilabel);
            put(out, arc.olabel);
            put(out, arc.weight);
            put(out, arc.target);
        }
    }
    return out;
}

std::string gzipMember(std::string_view content, std::string_view fileName) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib could not start deflating");
    }
    std::string name(fileName);
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.os = 3;  // Unix
    deflateSetHeader(&stream, &header);
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())) + name.size() + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("zlib could not finish the gzip member");
    return out;
}

std::string member(Machine machine, std::string_view fileName) {
    sortArcsByInput(machine);
    return gzipMember(binary(machine), fileName);
}

std::optional<std::string> shortestPathOutput(const Machine& grammar, std::string_view text) {
    ::fst::StdVectorFst input = toFst(map(text, text));
    ::fst::StdVectorFst sorted = toFst(grammar);
    ::fst::ArcSort(&sorted, ::fst::ILabelCompare<StdArc>());
    ::fst::StdVectorFst composed;
    ::fst::Compose(input, sorted, &composed);
    ::fst::StdVectorFst best;
    ::fst::ShortestPath(composed, &best);
    if (best.NumStates() == 0) return std::nullopt;
    std::string out;
    for (StdArc::StateId s = best.Start(); best.Final(s) == StdArc::Weight::Zero();) {
        ::fst::ArcIterator<::fst::StdVectorFst> it(best, s);
        if (it.Value().olabel != 0) out += static_cast<char>(it.Value().olabel);
        s = it.Value().nextstate;
    }
    return out;
}

}  // namespace textnorm::grammarkit
