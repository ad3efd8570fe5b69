#pragma once
// A small grammar-writing library over OpenFst, for the grammars the normalization library
// embeds: weighted transducers over UTF-8 bytes (labels 1 to 255, 0 for epsilon), built from
// strings, character classes and tables, combined by the usual rational operations, and
// written as an OpenFst binary vector file inside one gzip member.
//
//     const Fst digit = charRange(U'0', U'9');
//     const Fst number = plus(digit);
//     const Fst spoken = stringMap({{"1", "one"}, {"2", "two"}}) + optional(cross(" ", ""));
//     writeMember("/out/xx_classify.fst.gz", optimize(spoken), "xx_classify.fst");
//
// An `Fst` is a value: operations never change their arguments and return a new machine
// (copies share their states until one is built upon). Acceptors are transducers whose arcs
// write what they read; "the input side" of a transducer is the language it reads. Weights
// are tropical: a path costs the sum of its arc weights and its final weight, lower is
// better, and the engine takes the cheapest path.
//
// Errors (an unreadable table, a label that is no byte in a written grammar, a machine that is
// no acceptor where one is required) throw `GrammarKitError`.
//
// `Machine` is the same kind of transducer as plain data, for tests that write states and arcs
// by hand (or a damaged file) and for reading a built grammar back.
//
// Not part of the normalization library: the grammar generators, tests and benches link it.
// Not thread-safe for one `Fst` built upon from several threads at once; separate values are
// independent.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textnorm::grammarkit {

inline constexpr float noWeight = std::numeric_limits<float>::infinity();

struct GrammarKitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Plain data -----------------------------------------------------------------------------

struct Arc {
    std::int32_t ilabel = 0;
    std::int32_t olabel = 0;
    float weight = 0;
    std::int32_t target = 0;
};

struct State {
    float final = noWeight;  // not final
    std::vector<Arc> arcs;
};

struct Machine {
    std::int64_t start = 0;
    std::vector<State> states;
};

// ---- The grammar value ------------------------------------------------------------------------

class Fst {
public:
    // The empty language: no path at all (union's neutral element).
    Fst();
    static Fst fromMachine(const Machine& machine);
    Machine machine() const;

    std::int64_t stateCount() const;
    std::int64_t arcCount() const;

    struct Impl;  // the OpenFst machine, visible to GrammarKit.cpp only
    explicit Fst(std::shared_ptr<const Impl> impl);
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// ---- Strings and tables --------------------------------------------------------------------

// Reads and writes `text` (the empty string gives the machine of the empty string).
Fst accep(std::string_view text, float weight = 0);
// Reads `in` and writes `out`, byte against byte (the shorter side padded with epsilon).
Fst cross(std::string_view in, std::string_view out, float weight = 0);
// Reads any string of `in`'s input side and writes any string of `out`'s input side.
Fst cross(const Fst& in, const Fst& out);
// Writes without reading; reads without writing. The Fst forms take the argument's input side.
Fst insert(std::string_view out);
Fst insert(const Fst& out);
Fst remove(std::string_view in);
Fst remove(const Fst& in);

struct MapEntry {
    std::string in;
    std::string out;
    float weight = 0;
};
// The union of cross(in, out, weight) over the entries, with shared prefixes merged.
Fst stringMap(const std::vector<MapEntry>& entries);
// A table in tab-separated lines: "in", "in<TAB>out" or "in<TAB>out<TAB>weight"; empty lines
// and lines starting with "#" are skipped. An "in" alone maps to itself. Throws
// GrammarKitError naming the line for a malformed weight. `tsvFile` names the file too.
std::vector<MapEntry> tsvEntries(std::string_view text, std::string_view source = "table");
// The lines of a tab-separated table split at tabs, with their line numbers (from 1); empty lines
// and lines starting with "#" are skipped.
struct TsvRow {
    std::size_t line;
    std::vector<std::string> columns;
};
std::vector<TsvRow> tsvRows(std::string_view text);
Fst tsvMap(std::string_view text, std::string_view source = "table");
Fst tsvFile(const std::string& path);

// ---- Characters (UTF-8) --------------------------------------------------------------------

// One byte that `accepts` takes (1 to 255), copied.
Fst copyByte(const std::function<bool(unsigned char)>& accepts);
// One Unicode scalar value from `first` to `last` (surrogates excluded), copied in UTF-8.
Fst charRange(char32_t first, char32_t last);
// Any one Unicode scalar value but NUL.
Fst anyChar();
// One of the characters of `set` (UTF-8), copied.
Fst charsOf(std::string_view set);
// Any one character but those of `set`.
Fst charsExcept(std::string_view set);

// ---- Combination ---------------------------------------------------------------------------

Fst concat(std::initializer_list<Fst> parts);
Fst concat(const std::vector<Fst>& parts);
Fst unionOf(std::initializer_list<Fst> alternatives);
Fst unionOf(const std::vector<Fst>& alternatives);
Fst operator+(const Fst& a, const Fst& b);  // concatenation
Fst operator|(const Fst& a, const Fst& b);  // union

Fst closure(const Fst& body);   // zero or more
Fst plus(const Fst& body);      // one or more
Fst optional(const Fst& body);  // zero or one
// From `min` to `max` repetitions (max >= min).
Fst repeat(const Fst& body, int min, int max);
// `fst` with `weight` added to every path.
Fst weighted(const Fst& fst, float weight);

// Reads what `first` reads and writes what `second` writes for what `first` wrote.
Fst compose(const Fst& first, const Fst& second);
Fst invert(const Fst& fst);
Fst projectInput(const Fst& fst);   // the acceptor of the input side
Fst projectOutput(const Fst& fst);  // the acceptor of the output side
// The strings of `a`'s input side that `b`'s input side lacks, as an acceptor with `a`'s
// weights.
Fst difference(const Fst& a, const Fst& b);

// ---- Rewrites ------------------------------------------------------------------------------

// Context markers for cdrewrite only: the start and the end of the text.
Fst textStart();
Fst textEnd();
// Rewrites, anywhere in a text, every string of `rewrite`'s input side that follows a string
// of `left` and precedes one of `right` (contexts read on the input, may hold textStart() and
// textEnd(), and may overlap between matches) into what `rewrite` writes for it; everything
// else is copied. Each rewrite costs -1, so the best path takes every match it can (the most
// matches where they overlap).
Fst cdrewrite(const Fst& rewrite, const Fst& left, const Fst& right);

// ---- Shape -----------------------------------------------------------------------------------

// Epsilon arcs removed, then, when that stays within `growthLimit` times the states, the
// machine determinized and minimized over (input, output, weight) triples; unreachable and
// dead states dropped. Accepts the same pairs with the same best weights.
Fst optimize(const Fst& fst, double growthLimit = 4.0);
// The output that a path writes before it reads its first byte, moved onto that first byte's
// arc: the engine then builds those insertions only where the first byte matches. Paths of
// the start state that write without ever reading stay as they are. Accepts the same pairs.
Fst writeAfterFirstByte(const Fst& fst);
// The same at every state: whatever a path writes between two bytes it reads is written once
// the second is read, so the engine builds it only where that byte comes. Only paths that end
// after writing keep writing without reading. Accepts the same pairs; the machine grows by
// the writing chains it copies, one for each byte that may come next: a state whose writing
// paths go on with more than `maxBytes` different bytes keeps its arcs as they are.
Fst writeOnRead(const Fst& fst, int maxBytes = std::numeric_limits<int>::max());

// ---- Stored form -----------------------------------------------------------------------------

// The fields of the file header that tests vary to make damaged files.
struct BinaryHeader {
    std::int32_t magic = 2125659606;
    std::string fstType = "vector";
    std::string arcType = "standard";
    std::int32_t version = 2;
};
// The OpenFst binary vector file of `machine`, arcs as they stand.
std::string binary(const Machine& machine, const BinaryHeader& header = {});
// One gzip member holding `content`, with `fileName` in its header.
std::string gzipMember(std::string_view content, std::string_view fileName);
// A stored grammar: dead states dropped, arcs sorted by input label, as a binary file in a
// gzip member named `fileName`. Throws GrammarKitError when a label is no byte.
std::string member(const Fst& fst, std::string_view fileName);
std::string member(Machine machine, std::string_view fileName);
// member() written to `path`; returns its size in bytes. Throws GrammarKitError when the file
// cannot be written.
std::size_t writeMember(const std::string& path, const Fst& fst, std::string_view fileName);

// The output of OpenFst's ShortestPath over `text` composed with `fst`, or nothing when the
// text is not accepted: a reference answer for the engine and for tests of grammars.
std::optional<std::string> shortestPathOutput(const Fst& fst, std::string_view text);
std::optional<std::string> shortestPathOutput(const Machine& machine, std::string_view text);

}  // namespace textnorm::grammarkit
