/*
 * Builds weighted transducers over UTF-8 bytes on top of OpenFst, and turns finished ones into
 * gzip-compressed binary machines. An Fst holds shared, read-only storage, so operations copy the
 * underlying machine, change the copy and wrap it again. Small pieces from strings, tables and
 * character ranges are combined by concatenation, union, closure, composition and
 * context-dependent rewriting, and optimize() then shrinks the result. To be stored, a machine
 * passes through the plain Machine form, where states are renumbered and arcs sorted, then through
 * binary() and gzipMember(). Label 0 reads or writes nothing, and labels above 255 serve inside
 * rewrites and must be gone before a machine is stored.
 */
#include "textnorm/fst/kit/GrammarKit.hpp"

#include <fst/fstlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace textnorm::grammarkit {

using StdArc = ::fst::StdArc;
using VectorFst = ::fst::StdVectorFst;
using Label = StdArc::Label;
using StateId = StdArc::StateId;
using Weight = StdArc::Weight;

// Held through a pointer to const, so several Fst values can share one machine. Code that wants to
// change it has to copy it out of raw() first.
struct Fst::Impl {
    VectorFst fst;
};

namespace {

// Labels that never reach a written grammar: the marks of a rewrite's matches and the two
// ends of the text in rewrite contexts.
constexpr Label openMark = 256;
// The four special labels lie just above 255, the largest byte, so text cannot collide with them.
// member() refuses a machine in which one is left.
constexpr Label closeMark = 257;
constexpr Label startLabel = 258;
constexpr Label endLabel = 259;

Fst wrap(VectorFst fst) {
    auto impl = std::make_shared<Fst::Impl>();
    impl->fst = std::move(fst);
    return Fst(std::move(impl));
}

// The reference lives as long as some Fst shares the storage. Where the argument is a temporary,
// the caller has to copy the machine within the same expression, as bestOutput() does.
const VectorFst& raw(const Fst& fst) { return fst.impl().fst; }

// Tests for a missing start state. A machine that has a start but no path to a final state accepts
// nothing either, yet it does not count as empty here until Connect has trimmed it.
bool isEmpty(const VectorFst& fst) { return fst.Start() == ::fst::kNoStateId; }

// One arc per label in `labels`, copied, from a start to a final state.
VectorFst labelSet(const std::vector<Label>& labels) {
    VectorFst fst;
    const StateId start = fst.AddState();
    const StateId end = fst.AddState();
    fst.SetStart(start);
    fst.SetFinal(end, Weight::One());
    for (const Label label : labels) fst.AddArc(start, StdArc(label, label, Weight::One(), end));
    return fst;
}

// Starts at 1 because OpenFst reserves label 0 for epsilon, so a zero byte in the text cannot be
// represented.
std::vector<Label> byteLabels() {
    std::vector<Label> labels;
    for (Label b = 1; b < 256; ++b) labels.push_back(b);
    return labels;
}

VectorFst inputSide(const VectorFst& fst) {
    VectorFst out(fst);
    ::fst::Project(&out, ::fst::ProjectType::INPUT);
    return out;
}

// The input side without weights, epsilon-free, deterministic and minimal.
VectorFst unweightedDfa(const VectorFst& fst) {
    // The order matters. Weights go first, since an acceptor without them can be determinized
    // whatever its loops, and epsilons go next, since Determinize would treat them as ordinary
    // symbols.
    VectorFst acceptor = inputSide(fst);
    ::fst::ArcMap(&acceptor, ::fst::RmWeightMapper<StdArc>());
    ::fst::RmEpsilon(&acceptor);
    VectorFst dfa;
    ::fst::Determinize(acceptor, &dfa);
    ::fst::Minimize(&dfa);
    return dfa;
}

// Sets every arc's labels through `change` (input, output) -> (input, output).
template <typename Change>
VectorFst relabel(const VectorFst& fst, Change change) {
    VectorFst out(fst);
    for (StateId s = 0; s < out.NumStates(); ++s) {
        for (::fst::MutableArcIterator<VectorFst> it(&out, s); !it.Done(); it.Next()) {
            StdArc arc = it.Value();
            change(arc.ilabel, arc.olabel);
            it.SetValue(arc);
        }
    }
    return out;
}

// Expands a lazy machine into a vector one, or gives nothing once it passes `limit` states.
std::optional<VectorFst> expandWithin(const ::fst::Fst<StdArc>& lazy, std::int64_t limit) {
    VectorFst out;
    // An empty language is a valid result, so it comes back as an empty machine; nullopt is kept
    // for a machine that grew too large.
    if (lazy.Start() == ::fst::kNoStateId) return out;
    std::vector<StateId> map;  // lazy state -> out state
    const auto outState = [&](StateId s) {
        // The lazy machine hands out state numbers as it is explored and its total is not known
        // beforehand, so both tables grow on demand.
        if (static_cast<std::size_t>(s) >= map.size()) map.resize(static_cast<std::size_t>(s) + 1, ::fst::kNoStateId);
        if (map[static_cast<std::size_t>(s)] == ::fst::kNoStateId) map[static_cast<std::size_t>(s)] = out.AddState();
        return map[static_cast<std::size_t>(s)];
    };
    std::vector<StateId> queue{lazy.Start()};
    out.SetStart(outState(lazy.Start()));
    std::vector<bool> seen;
    const auto markSeen = [&](StateId s) {
        if (static_cast<std::size_t>(s) >= seen.size()) seen.resize(static_cast<std::size_t>(s) + 1, false);
        const bool was = seen[static_cast<std::size_t>(s)];
        seen[static_cast<std::size_t>(s)] = true;
        return was;
    };
    markSeen(lazy.Start());
    for (std::size_t head = 0; head < queue.size(); ++head) {
        // Checked once per expanded state, so the arcs of one state can overshoot the limit for a
        // moment. A state added that way is also queued, which brings the loop back here, so a
        // returned machine is within the limit.
        if (out.NumStates() > limit) return std::nullopt;
        const StateId s = queue[head];
        const StateId from = outState(s);
        out.SetFinal(from, lazy.Final(s));
        for (::fst::ArcIterator<::fst::Fst<StdArc>> it(lazy, s); !it.Done(); it.Next()) {
            const StdArc& arc = it.Value();
            out.AddArc(from, StdArc(arc.ilabel, arc.olabel, arc.weight, outState(arc.nextstate)));
            if (!markSeen(arc.nextstate)) queue.push_back(arc.nextstate);
        }
    }
    return out;
}

// ---- UTF-8 ranges ----

std::size_t encodedLength(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Unused bytes stay 0, and the length has to be taken from encodedLength(). For 二, U+4E8C, the
// three parts are 4, 0x3A and 0x0C, giving E4 BA 8C. Surrogates are not checked here; addRange()
// keeps them out.
std::array<unsigned char, 4> encode(char32_t c) {
    std::array<unsigned char, 4> out{};
    switch (encodedLength(c)) {
    case 1:
        out[0] = static_cast<unsigned char>(c);
        break;
    case 2:
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
    case 3:
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
    default:
        out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        break;
    }
    return out;
}

using Bytes = std::array<unsigned char, 4>;

// Paths from `from` to `to` over every byte sequence from `lo` to `hi` (bytes `i` to `n` - 1;
// both the encodings of characters of one length, so the bytes after the first are
// continuation bytes and byte order is code order).
void spanBytes(VectorFst& fst, StateId from, StateId to, Bytes lo, Bytes hi, std::size_t i, std::size_t n) {
    const auto arcs = [&](StateId source, unsigned first, unsigned last, StateId target) {
        for (unsigned b = first; b <= last; ++b) {
            fst.AddArc(source, StdArc(static_cast<Label>(b), static_cast<Label>(b), Weight::One(), target));
        }
    };
    // At the last byte the whole remaining span is a set of parallel arcs into the shared end
    // state.
    if (i + 1 == n) {
        arcs(from, lo[i], hi[i], to);
        return;
    }
    if (lo[i] == hi[i]) {
        const StateId mid = fst.AddState();
        arcs(from, lo[i], lo[i], mid);
        spanBytes(fst, mid, to, lo, hi, i + 1, n);
        return;
    }
    // The first bytes differ, so the span splits in up to three: the lowest first byte with the
    // rest from lo upwards, the first bytes strictly between with any continuation bytes, and the
    // highest with the rest up to hi. From E4 BA 8C to E5 85 AD, that is E4 followed by BA 8C to
    // BF BF, no middle, and E5 followed by 80 80 to 85 AD.
    Bytes top{};
    Bytes bottom{};
    for (std::size_t k = 0; k < 4; ++k) {
        top[k] = 0xBF;
        bottom[k] = 0x80;
    }
    const StateId low = fst.AddState();
    arcs(from, lo[i], lo[i], low);
    spanBytes(fst, low, to, lo, top, i + 1, n);
    // Neighbouring first bytes leave no middle part. The subtraction is unsigned and would wrap to
    // a huge bound at 0, which the second test excludes.
    if (lo[i] + 1U <= hi[i] - 1U && hi[i] > 0) {
        const StateId middle = fst.AddState();
        arcs(from, lo[i] + 1U, hi[i] - 1U, middle);
        spanBytes(fst, middle, to, bottom, top, i + 1, n);
    }
    const StateId high = fst.AddState();
    arcs(from, hi[i], hi[i], high);
    spanBytes(fst, high, to, bottom, hi, i + 1, n);
}

// Cuts the range where the encoded length changes and around the surrogates, because spanBytes()
// needs both ends to have the same length. 0x70 to 0x900 becomes 0x70 to 0x7F, 0x80 to 0x7FF and
// 0x800 to 0x900. A range lying wholly within the surrogates adds no path.
void addRange(VectorFst& fst, StateId from, StateId to, char32_t first, char32_t last) {
    static constexpr char32_t lengthEnds[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    while (first <= last) {
        if (first >= 0xD800 && first <= 0xDFFF) {
            first = 0xE000;
            continue;
        }
        char32_t end = std::min(last, lengthEnds[encodedLength(first) - 1]);
        // Stops short of the surrogates, which have no valid UTF-8 encoding; the next round starts
        // at 0xD800 and jumps to 0xE000.
        if (first < 0xD800 && end >= 0xD800) end = 0xD7FF;
        spanBytes(fst, from, to, encode(first), encode(end), 0, encodedLength(first));
        if (end == last) break;
        first = end + 1;
    }
}

// ---- Stored form helpers ----

template <typename T>
void put(std::string& out, T value) {
    // Copies the value in the byte order of the host, and the argument's type sets the width of
    // the field. That is why callers cast or brace their values to a sized type: a different type
    // would shift everything after it.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

void putString(std::string& out, std::string_view text) {
    put(out, static_cast<std::int32_t>(text.size()));
    out.append(text);
}

// The sort is stable, so arcs reading the same byte keep their relative order.
void sortArcsByInput(Machine& machine) {
    for (State& state : machine.states) {
        std::stable_sort(state.arcs.begin(), state.arcs.end(),
                         [](const Arc& a, const Arc& b) { return a.ilabel < b.ilabel; });
    }
}

Machine toMachine(const VectorFst& fst) {
    Machine machine;
    // An empty machine gets start 0 although it may have no states. member() adds a state before
    // it converts, so that the stored start exists.
    machine.start = isEmpty(fst) ? 0 : fst.Start();
    machine.states.resize(static_cast<std::size_t>(fst.NumStates()));
    for (StateId s = 0; s < fst.NumStates(); ++s) {
        State& state = machine.states[static_cast<std::size_t>(s)];
        // A state that is not final carries the tropical zero, which is infinity, so no separate
        // flag is needed; toVectorFst() relies on the same convention.
        state.final = fst.Final(s).Value();
        state.arcs.reserve(fst.NumArcs(s));
        for (::fst::ArcIterator<VectorFst> it(fst, s); !it.Done(); it.Next()) {
            const StdArc& arc = it.Value();
            state.arcs.push_back({arc.ilabel, arc.olabel, arc.weight.Value(), static_cast<std::int32_t>(arc.nextstate)});
        }
    }
    return machine;
}

VectorFst toVectorFst(const Machine& machine) {
    VectorFst fst;
    // All states are added before the first arc, because arcs may point to states with higher
    // numbers.
    for (std::size_t s = 0; s < machine.states.size(); ++s) fst.AddState();
    if (!machine.states.empty()) fst.SetStart(static_cast<StateId>(machine.start));
    for (std::size_t s = 0; s < machine.states.size(); ++s) {
        const auto id = static_cast<StateId>(s);
        fst.SetFinal(id, machine.states[s].final);
        for (const Arc& arc : machine.states[s].arcs) fst.AddArc(id, StdArc(arc.ilabel, arc.olabel, arc.weight, arc.target));
    }
    return fst;
}

// Composes the text with the machine and reads the output off the cheapest path. A text the
// machine does not accept gives nullopt, while one that is accepted but writes nothing gives an
// empty string.
std::optional<std::string> bestOutput(const VectorFst& fst, std::string_view text) {
    VectorFst input = raw(accep(text));
    VectorFst sorted(fst);
    ::fst::ArcSort(&sorted, ::fst::ILabelCompare<StdArc>());
    VectorFst composed;
    ::fst::Compose(input, sorted, &composed);
    VectorFst best;
    ::fst::ShortestPath(composed, &best);
    if (best.NumStates() == 0) return std::nullopt;
    std::string out;
    // ShortestPath leaves a single chain whose last state alone is final, so taking the first arc
    // of each state follows the whole path. Output label 0 adds no byte.
    for (StateId s = best.Start(); best.Final(s) == Weight::Zero();) {
        ::fst::ArcIterator<VectorFst> it(best, s);
        if (it.Value().olabel != 0) out += static_cast<char>(it.Value().olabel);
        s = it.Value().nextstate;
    }
    return out;
}

}  // namespace

// ---- Fst ----

Fst::Fst() : impl_(std::make_shared<Impl>()) {}
Fst::Fst(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Fst Fst::fromMachine(const Machine& machine) { return wrap(toVectorFst(machine)); }
Machine Fst::machine() const { return toMachine(impl_->fst); }
std::int64_t Fst::stateCount() const { return impl_->fst.NumStates(); }
std::int64_t Fst::arcCount() const {
    std::int64_t arcs = 0;
    for (StateId s = 0; s < impl_->fst.NumStates(); ++s) arcs += static_cast<std::int64_t>(impl_->fst.NumArcs(s));
    return arcs;
}

// ---- Strings and tables ----

Fst accep(std::string_view text, float weight) { return cross(text, text, weight); }

// Pairs the two strings byte by byte and fills the shorter one with label 0. "％" to "%" becomes
// three arcs: EF writes "%", then BC and 85 write nothing. With two empty strings the start itself
// is final, so the machine accepts the empty text, unlike Fst(), which accepts nothing.
Fst cross(std::string_view in, std::string_view out, float weight) {
    VectorFst fst;
    StateId state = fst.AddState();
    fst.SetStart(state);
    const std::size_t length = std::max(in.size(), out.size());
    const auto label = [](std::string_view s, std::size_t k) {
        // The step through unsigned char keeps bytes from 0x80 up positive where char is signed;
        // otherwise they would become negative labels.
        return k < s.size() ? static_cast<Label>(static_cast<unsigned char>(s[k])) : 0;
    };
    for (std::size_t i = 0; i < length; ++i) {
        const StateId next = fst.AddState();
        fst.AddArc(state, StdArc(label(in, i), label(out, i), Weight::One(), next));
        state = next;
    }
    fst.SetFinal(state, weight);
    return wrap(std::move(fst));
}

// Pairs any text of `in` with any text of `out`, and writes after the whole input has been read.
// The string version, in contrast, writes along with the reading.
Fst cross(const Fst& in, const Fst& out) { return remove(in) + insert(out); }

Fst insert(std::string_view out) { return cross({}, out); }
Fst remove(std::string_view in) { return cross(in, {}); }

Fst insert(const Fst& out) {
    // The input side of `out` is what gets written; any outputs it has are discarded. Weights stay
    // on the arcs.
    return wrap(relabel(raw(out), [](Label& i, Label& o) {
        o = i;
        i = 0;
    }));
}

Fst remove(const Fst& in) {
    return wrap(relabel(raw(in), [](Label&, Label& o) { o = 0; }));
}

// Entries with the same input and different outputs all remain as alternatives, and their weights
// decide between them. No entries give a machine that accepts nothing.
Fst stringMap(const std::vector<MapEntry>& entries) {
    std::vector<Fst> alternatives;
    alternatives.reserve(entries.size());
    for (const MapEntry& entry : entries) alternatives.push_back(cross(entry.in, entry.out, entry.weight));
    return optimize(unionOf(alternatives));
}

std::vector<TsvRow> tsvRows(std::string_view text) {
    std::vector<TsvRow> rows;
    std::size_t lineNumber = 0;
    // The bound includes the end of the text, so a final newline yields one more, empty line,
    // which is skipped below like other blank lines.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Skipped lines are counted too, so the number kept in a row is the line's place in the
        // file, as error messages need.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        TsvRow row{lineNumber, {}};
        // Runs at least once, so a row has at least one column, which tsvEntries() relies on. A
        // trailing tab adds an empty last column.
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            row.columns.emplace_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<MapEntry> tsvEntries(std::string_view text, std::string_view source) {
    std::vector<MapEntry> entries;
    for (TsvRow& row : tsvRows(text)) {
        std::vector<std::string>& columns = row.columns;
        // A row with one column maps its text to itself.
        MapEntry entry{columns[0], columns.size() > 1 ? columns[1] : columns[0], 0.0F};
        if (columns.size() > 2) {
            const std::string_view w = columns[2];
            const auto [end2, error] = std::from_chars(w.data(), w.data() + w.size(), entry.weight);
            // The number must fill the whole column: "1.5x" stops early and an empty third column
            // does not parse, so both are refused. So is a row of more than three columns.
            if (error != std::errc() || end2 != w.data() + w.size() || columns.size() > 3) {
                throw GrammarKitError(std::string(source) + " line " + std::to_string(row.line) +
                                      ": expected \"in<TAB>out<TAB>weight\" with a number as weight");
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Fst tsvMap(std::string_view text, std::string_view source) { return stringMap(tsvEntries(text, source)); }

// The path doubles as the source name, so a malformed row is reported with its file. Reading in
// binary leaves carriage returns in place for tsvRows() to strip.
Fst tsvFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw GrammarKitError("cannot read the table " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return tsvMap(text.str(), path);
}

// ---- Characters ----

Fst copyByte(const std::function<bool(unsigned char)>& accepts) {
    std::vector<Label> labels;
    // Byte 0 is not offered to the predicate, since its label would mean epsilon.
    for (int b = 1; b < 256; ++b) {
        if (accepts(static_cast<unsigned char>(b))) labels.push_back(b);
    }
    return wrap(labelSet(labels));
}

Fst charRange(char32_t first, char32_t last) {
    VectorFst fst;
    const StateId start = fst.AddState();
    const StateId end = fst.AddState();
    fst.SetStart(start);
    fst.SetFinal(end, Weight::One());
    // Character 0 would be encoded as label 0, an arc that reads nothing, so the range starts at
    // 1. A reversed range adds no arcs, and optimize() then returns the empty machine.
    if (first == 0) first = 1;
    if (last > 0x10FFFF) last = 0x10FFFF;
    if (first <= last) addRange(fst, start, end, first, last);
    return optimize(wrap(std::move(fst)));
}

Fst anyChar() {
    // Built at the first call and shared afterwards, as the full range is needed by charsExcept()
    // and by grammars.
    static const Fst any = charRange(1, 0x10FFFF);
    return any;
}

Fst charsOf(std::string_view set) {
    std::vector<Fst> characters;
    for (std::size_t i = 0; i < set.size();) {
        const auto lead = static_cast<unsigned char>(set[i]);
        // The lead byte alone gives the length, so `set` must be well-formed UTF-8. 千 starts with
        // E5, below 0xF0, and takes three bytes.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        characters.push_back(accep(set.substr(i, length)));
        i += length;
    }
    if (characters.empty()) return Fst();
    return optimize(unionOf(characters));
}

Fst charsExcept(std::string_view set) { return optimize(difference(anyChar(), charsOf(set))); }

// ---- Combination ----

Fst concat(std::initializer_list<Fst> parts) { return concat(std::vector<Fst>(parts)); }

// No parts give the empty text, which is neutral in a sequence. One part that accepts nothing
// makes the whole sequence accept nothing.
Fst concat(const std::vector<Fst>& parts) {
    if (parts.empty()) return accep("");
    VectorFst result = raw(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (isEmpty(result) || isEmpty(raw(parts[i]))) return Fst();
        ::fst::Concat(&result, raw(parts[i]));
    }
    return wrap(std::move(result));
}

Fst unionOf(std::initializer_list<Fst> alternatives) { return unionOf(std::vector<Fst>(alternatives)); }

// Empty alternatives are skipped and the first usable one becomes the base, so no alternatives at
// all give the empty machine. Alternatives that accept the same text keep separate paths, and
// weights choose between them.
Fst unionOf(const std::vector<Fst>& alternatives) {
    VectorFst result;
    for (const Fst& alternative : alternatives) {
        if (isEmpty(raw(alternative))) continue;
        if (isEmpty(result)) {
            result = raw(alternative);
        } else {
            ::fst::Union(&result, raw(alternative));
        }
    }
    return wrap(std::move(result));
}

Fst operator+(const Fst& a, const Fst& b) { return concat({a, b}); }
Fst operator|(const Fst& a, const Fst& b) { return unionOf({a, b}); }

Fst closure(const Fst& body) {
    // Zero repetitions are allowed even of a body that accepts nothing, so the empty text remains.
    // plus() needs one repetition and returns the empty machine instead.
    if (isEmpty(raw(body))) return accep("");
    VectorFst result = raw(body);
    ::fst::Closure(&result, ::fst::CLOSURE_STAR);
    return wrap(std::move(result));
}

Fst plus(const Fst& body) {
    VectorFst result = raw(body);
    if (isEmpty(result)) return Fst();
    ::fst::Closure(&result, ::fst::CLOSURE_PLUS);
    return wrap(std::move(result));
}

Fst optional(const Fst& body) { return body | accep(""); }

Fst repeat(const Fst& body, int min, int max) {
    if (min < 0 || max < min) throw GrammarKitError("repeat needs 0 <= min <= max");
    // The optional copies nest (a (a (a)?)?)? so that each count has one path.
    Fst tail = accep("");
    // Builds from the inside out. For min 1 and max 3 the first round gives (a)?, the second (a
    // (a)?)?, and one required copy goes in front. With min equal to max the loop does not run and
    // the tail is the empty text.
    for (int k = min; k < max; ++k) tail = optional(body + tail);
    std::vector<Fst> parts(static_cast<std::size_t>(min), body);
    parts.push_back(tail);
    return concat(parts);
}

// The weight goes on the final states, so an accepted path pays it once however many loops it
// takes. Tropical Times adds, and the lowest total wins, so a negative weight makes a reading
// preferred and a positive one makes it a fallback.
Fst weighted(const Fst& fst, float weight) {
    VectorFst result = raw(fst);
    for (StateId s = 0; s < result.NumStates(); ++s) {
        if (result.Final(s) != Weight::Zero()) result.SetFinal(s, ::fst::Times(result.Final(s), Weight(weight)));
    }
    return wrap(std::move(result));
}

// Feeds what `first` writes into what `second` reads. Compose finds matching arcs by sorted
// labels, so the copies are sorted on the sides that meet.
Fst compose(const Fst& first, const Fst& second) {
    if (isEmpty(raw(first)) || isEmpty(raw(second))) return Fst();
    VectorFst a = raw(first);
    VectorFst b = raw(second);
    ::fst::ArcSort(&a, ::fst::OLabelCompare<StdArc>());
    ::fst::ArcSort(&b, ::fst::ILabelCompare<StdArc>());
    VectorFst out;
    ::fst::Compose(a, b, &out);
    return wrap(std::move(out));
}

Fst invert(const Fst& fst) {
    VectorFst out = raw(fst);
    ::fst::Invert(&out);
    return wrap(std::move(out));
}

Fst projectInput(const Fst& fst) { return wrap(inputSide(raw(fst))); }

Fst projectOutput(const Fst& fst) {
    VectorFst out = raw(fst);
    ::fst::Project(&out, ::fst::ProjectType::OUTPUT);
    return wrap(std::move(out));
}

// Accepts the input texts of `a` that are not input texts of `b`; outputs on both sides are
// ignored, while weights of `a` are kept. OpenFst requires the subtracted machine to be an
// unweighted, deterministic acceptor without epsilons, hence unweightedDfa().
Fst difference(const Fst& a, const Fst& b) {
    if (isEmpty(raw(a))) return Fst();
    if (isEmpty(raw(b))) return projectInput(a);
    VectorFst left = inputSide(raw(a));
    ::fst::RmEpsilon(&left);
    ::fst::ArcSort(&left, ::fst::OLabelCompare<StdArc>());
    VectorFst right = unweightedDfa(raw(b));
    ::fst::ArcSort(&right, ::fst::ILabelCompare<StdArc>());
    VectorFst out;
    ::fst::Difference(left, right, &out);
    return wrap(std::move(out));
}

// ---- Rewrites ----

Fst textStart() { return wrap(labelSet({startLabel})); }
// Meant for the contexts of cdrewrite(), which places this label after the last byte while
// contexts are checked and removes it again. Elsewhere it would match no byte of a text.
Fst textEnd() { return wrap(labelSet({endLabel})); }

namespace {

// Acceptor over the bytes and the two text ends, with `free` looping at every state and
// `guarded` looping only where the text read so far ends in `context` (markers not counted).
VectorFst contextFilter(const VectorFst& context, Label guarded, Label free) {
    std::vector<Label> alphabet = byteLabels();
    alphabet.push_back(startLabel);
    alphabet.push_back(endLabel);
    // Any text followed by the context: once determinized, the state reached after a prefix is
    // final exactly when that prefix ends in the context.
    VectorFst anything = labelSet(alphabet);
    ::fst::Closure(&anything, ::fst::CLOSURE_STAR);
    ::fst::Concat(&anything, context);
    VectorFst dfa = unweightedDfa(anything);
    for (StateId s = 0; s < dfa.NumStates(); ++s) {
        // Finality has to be read before it is overwritten below. All states then become final,
        // because the filter restricts where marks may stand, not which texts pass.
        const bool matched = dfa.Final(s) != Weight::Zero();
        dfa.AddArc(s, StdArc(free, free, Weight::One(), s));
        if (matched) dfa.AddArc(s, StdArc(guarded, guarded, Weight::One(), s));
        dfa.SetFinal(s, Weight::One());
    }
    return dfa;
}

VectorFst composed(const VectorFst& first, const VectorFst& second) {
    VectorFst a(first);
    VectorFst b(second);
    ::fst::ArcSort(&a, ::fst::OLabelCompare<StdArc>());
    ::fst::ArcSort(&b, ::fst::ILabelCompare<StdArc>());
    VectorFst out;
    ::fst::Compose(a, b, &out);
    return out;
}

}  // namespace

// Candidate matches are marked on the input (open mark, match, close mark), the marks are
// kept only where the left context precedes the open mark and the right context follows the
// close mark, and the marked matches are rewritten. The text's ends are symbols of their own
// while the contexts are checked.
Fst cdrewrite(const Fst& rewrite, const Fst& left, const Fst& right) {
    const VectorFst pattern = inputSide(raw(rewrite));
    std::vector<Label> extended = byteLabels();
    extended.push_back(startLabel);
    extended.push_back(endLabel);

    // Puts the two end labels around the bytes, so that a context can ask for the start or end of
    // the text like any other symbol.
    VectorFst ends = raw(insert(wrap(labelSet({startLabel}))) + closure(wrap(labelSet(byteLabels()))) +
                         insert(wrap(labelSet({endLabel}))));

    // Proposes every way of marking matches, including marking none. The filters then discard
    // marks in the wrong context, and the weights in the last step choose among what is left.
    VectorFst mark = raw(closure(wrap(labelSet(extended)) |
                                 (insert(wrap(labelSet({openMark}))) + wrap(pattern) + insert(wrap(labelSet({closeMark}))))));

    const VectorFst leftFilter = contextFilter(inputSide(raw(left)), openMark, closeMark);
    // A right context asks what the following text begins with, which is what the reversed text
    // ends with. So the context is reversed, the same filter is built with the close mark as the
    // guarded one, and the filter is reversed back.
    VectorFst reversedRight;
    ::fst::Reverse(inputSide(raw(right)), &reversedRight);
    ::fst::RmEpsilon(&reversedRight);
    VectorFst rightFilter;
    ::fst::Reverse(contextFilter(reversedRight, closeMark, openMark), &rightFilter);
    ::fst::RmEpsilon(&rightFilter);

    // Each rewritten match earns -1, so the cheapest path rewrites as many matches as it can. For
    // "a" to "b" without contexts, "aa" has paths of weight 0, -1, -1 and -2, and the last gives
    // "bb". Unrewritten paths stay in the machine, so the result depends on a shortest-path
    // search.
    const Fst replace = closure(wrap(labelSet(byteLabels())) | remove(wrap(labelSet({startLabel, endLabel}))) |
                                weighted(remove(wrap(labelSet({openMark}))) + rewrite + remove(wrap(labelSet({closeMark}))),
                                         -1.0F));

    // Both contexts are checked before anything is replaced, so they see the original text and not
    // the output of a neighbouring rewrite.
    VectorFst result = composed(composed(composed(composed(ends, mark), leftFilter), rightFilter), raw(replace));
    return optimize(wrap(std::move(result)));
}

// ---- Shape ----

Fst optimize(const Fst& fst, double growthLimit) {
    VectorFst cleaned = raw(fst);
    if (isEmpty(cleaned)) return Fst();
    ::fst::RmEpsilon(&cleaned);
    ::fst::Connect(&cleaned);
    // States without an accepting path disappear in Connect, so this second test gives such a
    // machine the standard empty form that isEmpty() recognizes.
    if (isEmpty(cleaned)) return Fst();

    // Input, output and weight are folded into one symbol per arc, so the transducer can be
    // determinized and minimized as a plain acceptor. After decoding, a state may therefore still
    // have several arcs that read the same byte but write different things.
    VectorFst encoded(cleaned);
    ::fst::EncodeMapper<StdArc> encoder(::fst::kEncodeLabels | ::fst::kEncodeWeights, ::fst::ENCODE);
    ::fst::Encode(&encoded, &encoder);
    const ::fst::DeterminizeFst<StdArc> lazy(encoded);
    // Determinization can grow exponentially, so it gets a budget. With 10 states and a growth
    // limit of 2, up to 84 states are allowed; the constant keeps small machines from being cut
    // off.
    const auto limit = static_cast<std::int64_t>(growthLimit * static_cast<double>(cleaned.NumStates())) + 64;
    std::optional<VectorFst> determinized = expandWithin(lazy, limit);
    // The cleaned machine has the same readings and weights and is merely larger, so giving up
    // here loses nothing but size.
    if (!determinized) return wrap(std::move(cleaned));
    ::fst::Minimize(&*determinized);
    ::fst::Decode(&*determinized, encoder);
    ::fst::RmEpsilon(&*determinized);
    ::fst::Connect(&*determinized);
    return wrap(std::move(*determinized));
}

namespace {

// A way from a state over arcs that read nothing to the first arc that reads a byte (or to
// the end of a path): what it writes before that byte, its weight, and that arc.
struct Lead {
    // Output labels gathered on the way, in order. What the reading arc itself writes is kept
    // apart in `byteOutput`, and addLead() appends it.
    std::vector<Label> written;
    Weight weight;
    Label byte;  // 0: the path ends here, without reading
    Label byteOutput;
    StateId target;
};

std::vector<Lead> leadsFrom(const VectorFst& in, StateId from) {
    std::vector<Lead> leads;
    struct Frame {
        StateId state;
        std::vector<Label> written;
        Weight weight;
        // The states on this one way, used to detect loops. A shared visited set would not do: two
        // ways to the same state may write different things, and both must be kept.
        std::vector<StateId> path;
    };
    std::vector<Frame> stack{{from, {}, Weight::One(), {from}}};
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        // A final state ends one way here, but its arcs are still followed, since longer paths may
        // pass through it.
        if (in.Final(frame.state) != Weight::Zero()) {
            leads.push_back({frame.written, ::fst::Times(frame.weight, in.Final(frame.state)), 0, 0, ::fst::kNoStateId});
        }
        for (::fst::ArcIterator<VectorFst> it(in, frame.state); !it.Done(); it.Next()) {
            const StdArc& arc = it.Value();
            // The number of ways can multiply at every branching state, so this bounds time and
            // memory.
            if (leads.size() > 1000000) throw GrammarKitError("writing on read: too many ways to the next byte");
            if (arc.ilabel != 0) {
                leads.push_back({frame.written, ::fst::Times(frame.weight, arc.weight), arc.ilabel, arc.olabel, arc.nextstate});
                continue;
            }
            // Going round such a loop would produce endlessly many ways. Arcs that neither read
            // nor write were removed by withoutEpsilons(), so a loop found here does write.
            if (std::find(frame.path.begin(), frame.path.end(), arc.nextstate) != frame.path.end()) {
                throw GrammarKitError("writing on read: a loop writes without reading");
            }
            Frame next{arc.nextstate, frame.written, ::fst::Times(frame.weight, arc.weight), frame.path};
            if (arc.olabel != 0) next.written.push_back(arc.olabel);
            next.path.push_back(arc.nextstate);
            stack.push_back(std::move(next));
        }
    }
    return leads;
}

// Adds `lead` to `out` from state `from`: one arc reading its byte and writing the first of
// what it writes, carrying its weight, then a chain of arcs writing the rest, into its target
// (or into a new final state for a path that ends).
void addLead(VectorFst& out, StateId from, const Lead& lead) {
    // A lead that writes x and then reads a, writing b, becomes an arc reading a and writing x,
    // followed by one writing b. Targets are numbers from the source machine, so `out` must
    // already have the same states under the same numbers.
    std::vector<Label> written = lead.written;
    if (lead.byte != 0 && lead.byteOutput != 0) written.push_back(lead.byteOutput);
    if (written.empty()) {
        if (lead.byte == 0) {
            // Several ways may end here without writing. Plus keeps the lowest weight, so the
            // cheapest of them counts.
            out.SetFinal(from, ::fst::Plus(out.Final(from), lead.weight));
        } else {
            out.AddArc(from, StdArc(lead.byte, 0, lead.weight, lead.target));
        }
        return;
    }
    StateId at = from;
    for (std::size_t k = 0; k < written.size(); ++k) {
        const bool last = k + 1 == written.size();
        // The last written label leads straight into the target. A path that ends has no target,
        // so a new state is added and made final after the loop.
        const StateId next = last && lead.byte != 0 ? lead.target : out.AddState();
        out.AddArc(at, StdArc(k == 0 ? lead.byte : 0, written[k], k == 0 ? lead.weight : Weight::One(), next));
        at = next;
    }
    if (lead.byte == 0) out.SetFinal(at, Weight::One());
}

// Drops only arcs that neither read nor write. Arcs that write without reading stay, and they are
// the ones the two functions below move.
VectorFst withoutEpsilons(const Fst& fst) {
    VectorFst in = raw(fst);
    if (isEmpty(in)) return in;
    ::fst::RmEpsilon(&in);
    ::fst::Connect(&in);
    return in;
}

}  // namespace

Fst writeAfterFirstByte(const Fst& fst) {
    const VectorFst in = withoutEpsilons(fst);
    if (isEmpty(in)) return Fst();
    VectorFst out(in);
    // A new start is used so that paths looping back to the old one still find its arcs unchanged.
    // Connect drops the old start if nothing leads there any more.
    const StateId start = out.AddState();
    out.SetStart(start);
    for (const Lead& lead : leadsFrom(in, in.Start())) addLead(out, start, lead);
    ::fst::Connect(&out);
    return wrap(std::move(out));
}

Fst writeOnRead(const Fst& fst, int maxBytes) {
    const VectorFst in = withoutEpsilons(fst);
    if (isEmpty(in)) return Fst();
    VectorFst out;
    // Creates all the original states first, so that targets keep their numbers. The chains that
    // addLead() adds get higher numbers and are not visited by the loop below.
    for (StateId s = 0; s < in.NumStates(); ++s) out.AddState();
    out.SetStart(in.Start());
    for (StateId s = 0; s < in.NumStates(); ++s) {
        const std::vector<Lead> leads = leadsFrom(in, s);
        // Collects the distinct bytes that would have to carry moved writing; leads with nothing
        // to write beforehand cost no copy and are not counted. A state that writes 点 and then
        // reads any of ten digits counts 10, so it is changed with `maxBytes` 10 and left alone
        // with 9.
        std::vector<Label> bytes;
        for (const Lead& lead : leads) {
            if (lead.byte != 0 && !lead.written.empty() && std::find(bytes.begin(), bytes.end(), lead.byte) == bytes.end()) {
                bytes.push_back(lead.byte);
            }
        }
        if (static_cast<int>(bytes.size()) <= maxBytes) {
            for (const Lead& lead : leads) addLead(out, s, lead);
            continue;
        }
        // Too many bytes to copy the writing onto each: the arcs stay as they are.
        out.SetFinal(s, in.Final(s));
        for (::fst::ArcIterator<VectorFst> it(in, s); !it.Done(); it.Next()) out.AddArc(s, it.Value());
    }
    ::fst::Connect(&out);
    return wrap(std::move(out));
}

// ---- Stored form ----

std::string binary(const Machine& machine, const BinaryHeader& header) {
    // Follows the layout of OpenFst's binary vector machine, in which fields have no names or
    // padding, so both their order and their widths must stay as they are.
    std::string out;
    put(out, header.magic);
    putString(out, header.fstType);
    putString(out, header.arcType);
    put(out, header.version);
    put(out, std::int32_t{0});  // flags: no symbol tables
    // Only these two properties are claimed. Others, such as sorted arcs, are left unknown to the
    // reader, even where they hold.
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
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw GrammarKitError("zlib could not start deflating");
    }
    // zlib keeps pointers to the header and the name until deflate() has written them, so both
    // must outlive that call. The name also has to be writable, null-terminated storage, which a
    // string_view does not promise.
    std::string name(fileName);
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.os = 3;  // Unix
    // Must come after deflateInit2() and before the first deflate(). The header's time stays 0, so
    // the time of writing does not change the bytes.
    deflateSetHeader(&stream, &header);
    // The output has to fit in one deflate() call, so the buffer is sized for the worst case with
    // extra room for the header and name, then cut to the bytes used.
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())) + name.size() + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    // Runs before the status is tested, so the stream is released on the failing path as well.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw GrammarKitError("zlib could not finish the gzip member");
    return out;
}

std::string member(Machine machine, std::string_view fileName) {
    sortArcsByInput(machine);
    return gzipMember(binary(machine), fileName);
}

namespace {

// States renumbered in depth-first order from the start, children in arc order: a chain of
// states that each write one link gets consecutive numbers, so its arcs share cache lines and
// the engine's walk along it touches memory it has just loaded. The language is unchanged, and
// so is the order of each state's arcs.
Machine inDepthFirstOrder(const Machine& machine) {
    if (machine.states.empty()) return machine;
    constexpr std::int32_t unnumbered = -1;
    std::vector<std::int32_t> number(machine.states.size(), unnumbered);
    std::vector<std::int32_t> order;
    order.reserve(machine.states.size());
    std::vector<std::int32_t> pending{static_cast<std::int32_t>(machine.start)};
    while (!pending.empty()) {
        const std::int32_t s = pending.back();
        pending.pop_back();
        // A state may be pending several times, once for each arc that reached it before it was
        // numbered; only the first visit counts.
        if (number[static_cast<std::size_t>(s)] != unnumbered) continue;
        number[static_cast<std::size_t>(s)] = static_cast<std::int32_t>(order.size());
        order.push_back(s);
        const auto& arcs = machine.states[static_cast<std::size_t>(s)].arcs;
        // The stack returns the last push first, so arcs are pushed backwards to visit the first
        // arc's target first. If state 0 has arcs to 5 and 2, and 5 has one to 2, the order is 0,
        // 5, 2.
        for (auto it = arcs.rbegin(); it != arcs.rend(); ++it) {
            if (number[static_cast<std::size_t>(it->target)] == unnumbered) pending.push_back(it->target);
        }
    }
    Machine result;
    result.start = 0;
    result.states.reserve(order.size());
    for (const std::int32_t s : order) {
        State state = machine.states[static_cast<std::size_t>(s)];
        // States reachable from the start are the only ones copied, and their targets are
        // reachable too, so each target has a number by now.
        for (Arc& arc : state.arcs) arc.target = number[static_cast<std::size_t>(arc.target)];
        result.states.push_back(std::move(state));
    }
    return result;
}

}  // namespace

std::string member(const Fst& fst, std::string_view fileName) {
    VectorFst cleaned = raw(fst);
    ::fst::Connect(&cleaned);
    // The stored form names a start state, so even a machine that accepts nothing needs one to
    // point to.
    if (isEmpty(cleaned)) cleaned.SetStart(cleaned.AddState());  // accepts nothing
    for (StateId s = 0; s < cleaned.NumStates(); ++s) {
        for (::fst::ArcIterator<VectorFst> it(cleaned, s); !it.Done(); it.Next()) {
            const StdArc& arc = it.Value();
            // Catches marks left over from a rewrite or from textStart() and textEnd(). Connect
            // ran first, so labels on paths that lead nowhere do not cause an error.
            if (arc.ilabel < 0 || arc.ilabel > 255 || arc.olabel < 0 || arc.olabel > 255) {
                throw GrammarKitError(std::string(fileName) + ": an arc has a label that is no byte (" +
                                      std::to_string(arc.ilabel) + ":" + std::to_string(arc.olabel) + ")");
            }
        }
    }
    return member(inDepthFirstOrder(toMachine(cleaned)), fileName);
}

std::size_t writeMember(const std::string& path, const Fst& fst, std::string_view fileName) {
    // The bytes are complete before the file is opened, so an error while building them leaves an
    // existing file untouched.
    const std::string bytes = member(fst, fileName);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the test has to come afterwards to notice a write
    // that fails only at that point.
    out.close();
    if (!out) throw GrammarKitError("cannot write " + path);
    return bytes.size();
}

std::optional<std::string> shortestPathOutput(const Fst& fst, std::string_view text) { return bestOutput(raw(fst), text); }

std::optional<std::string> shortestPathOutput(const Machine& machine, std::string_view text) {
    return bestOutput(toVectorFst(machine), text);
}

}  // namespace textnorm::grammarkit
