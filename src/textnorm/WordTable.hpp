#pragma once
// A read-only table from lowercase words to values, for the engine's word lists.
//
// Each table is a function-local static built on first use (the language makes that first
// use safe when several threads race to it) and only read afterwards. Keys are views of
// string literals, so a table owns no strings.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace textnorm {

template <typename Value>
class WordTable {
public:
    WordTable(std::initializer_list<std::pair<const std::string_view, Value>> entries) : entries_(entries) {}

    // The value of `word`, compared byte for byte.
    std::optional<Value> find(std::string_view word) const {
        const auto it = entries_.find(word);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    bool contains(std::string_view word) const { return entries_.find(word) != entries_.end(); }

    // Every entry, in no particular order.
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::unordered_map<std::string_view, Value> entries_;
};

}  // namespace textnorm
