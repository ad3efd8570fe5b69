#pragma once
// Building small grammars in the stored form: byte-labelled transducers from string pairs,
// insertions, deletions and byte classes, combined by union, concatenation and closure, then
// written as an OpenFst binary vector file inside one gzip member with its file name.
//
// The build makes its placeholder grammars with it, and tests make grammars of a few states.
// Machines are plain data, so a test can also write one by hand (or a damaged file) directly.
// Not part of the normalization library itself.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textnorm::grammarkit {

inline constexpr float noWeight = std::numeric_limits<float>::infinity();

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

// Reads `in` and writes `out`, byte by byte (the shorter side padded with epsilon), with
// `weight` on the path.
Machine map(std::string_view in, std::string_view out, float weight = 0);
// The union of the string-pair maps.
Machine pairs(const std::vector<std::pair<std::string, std::string>>& mappings, float weight = 0);
// Writes `out` without reading; reads `in` without writing.
Machine insert(std::string_view out);
Machine remove(std::string_view in);
// Reads one byte that `accepts` takes (labels 1 to 255) and writes it unchanged.
Machine copyByte(const std::function<bool(unsigned char)>& accepts);

Machine concat(const std::vector<Machine>& parts);
Machine unionOf(const std::vector<Machine>& alternatives);
// Zero or more repetitions; one or more with `atLeastOnce`.
Machine closure(const Machine& body, bool atLeastOnce = false);
// `machine` with `weight` added to every accepting path.
Machine weighted(Machine machine, float weight);

// Sorts each state's arcs by input label, as every stored grammar must be.
void sortArcsByInput(Machine& machine);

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
// A stored grammar: `machine` with sorted arcs, as a binary file in a named gzip member.
std::string member(Machine machine, std::string_view fileName);

// The output of OpenFst's ShortestPath over `text` composed with `grammar`, or nothing when
// the text is not accepted: a reference answer for the engine.
std::optional<std::string> shortestPathOutput(const Machine& grammar, std::string_view text);

}  // namespace textnorm::grammarkit
