#pragma once
// The finite-state normalization pipeline shared by every language: classify the text, read
// the tagged tokens, let the verbalize grammar accept the first rendering of each token, join,
// tidy the spaces, post-process, and give the punctuation the spacing of the input.
//
// Token syntax (what the classify grammars write), read by TagParser:
//     tokens { cardinal { integer: "one hundred and twenty three" } } tokens { name: "have" }
// a field is `name: "text"`, `name { fields }`, or `preserve_order: true`, which pins the
// order of the fields of its group.
//
// Thread safety: pure functions; grammars are shared and only read.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/Grammar.hpp"

namespace textnorm::fst::driver {

// The value of one field. A nested group lives in its FieldForest, by index, so that deeply
// nested classify output never turns into deep recursion (in parsing, rendering or freeing).
struct Val {
    enum class Kind { Text, Fields, Flag };
    Kind kind = Kind::Text;
    std::string text;       // Kind::Text
    std::size_t group = 0;  // Kind::Fields: index into FieldForest::groups

    bool operator==(const Val&) const = default;
};

struct Field {
    std::string name;
    Val value;

    bool operator==(const Field&) const = default;
};

// Every field list of one classify output; groups[0] is the top-level list.
struct FieldForest {
    std::vector<std::vector<Field>> groups{{}};
};

// Reads the classify output. Malformed text is read as far as the syntax allows; the rest is
// ignored.
class TagParser {
public:
    explicit TagParser(std::string_view classified) : chars_(classified) {}

    // Reads the field list at the current position (the whole output from position 0) and
    // leaves the position after it; with `topLevelLimit`, stops after that many top-level
    // fields, so that a further call reads on. Nested groups are read with an explicit stack.
    FieldForest fields(std::size_t topLevelLimit = std::numeric_limits<std::size_t>::max());

    std::size_t pos() const noexcept { return pos_; }

private:
    void skipWhitespace();
    std::string readName();
    std::string readText();

    std::string_view chars_;
    std::size_t pos_ = 0;
};

// The most renderings of one token that the verbalize grammar is asked to accept: every order
// of a group of six fields. Orders come lazily in trial order and the trial stops at the
// first accepted one, so a group of many fields costs no more than this.
inline constexpr std::size_t maxRenderingsPerToken = 720;

// The orders of `count` fields in trial order, as field positions, at most `limit` of them: a
// field, then every order of the others (abc, acb, bac, bca, cab, cba for three).
std::vector<std::vector<std::size_t>> perms(std::size_t count, std::size_t limit);

// The renderings of one group of `forest` in trial order, at most `limit`: the orders of its
// fields (only the given one when a field is `preserve_order`), and for each order the
// renderings of its nested groups, earlier fields varying slowest.
std::vector<std::string> permute(const FieldForest& forest, std::size_t group, std::size_t limit);

// The renderings of the one-field list [field], one at a time; nested groups are those of
// `forest`.
class Renderings {
public:
    Renderings(const FieldForest& forest, Field field);
    std::optional<std::string> next();

private:
    std::string render() const;
    bool advance();

    const FieldForest& forest_;
    std::vector<Field> root_;
    std::size_t base_ = 0;                             // the first group below the field
    std::vector<std::vector<std::uint32_t>> orders_;  // per group from base_; back() is the root's
    bool started_ = false;
    bool done_ = false;
};

// The spoken form of `input`: `post` may be null; `separator` goes between spoken tokens.
// Always a text; `input` unchanged when the classify grammar reads nothing.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view input,
                      std::string_view separator);

// `normalized` with the spacing around each ASCII punctuation mark taken from `input`.
std::string post_process_punct(std::string_view input, std::string_view normalized);

}  // namespace textnorm::fst::driver
