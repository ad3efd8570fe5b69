#pragma once
// Symbols read aloud by name inside a written token ("&" "and", "€" "euro"). Each parser that
// reads symbols keeps its own constant table, since the names differ by reading ("=" is
// «equal sign» in a word, "equals" in a code). Pure functions, safe on any thread.

#include <optional>
#include <span>
#include <string_view>

namespace textnorm::tn {

struct SymbolWord {
    char32_t character;
    std::string_view word;
};

// The name of `character` in `table`, or nothing.
inline std::optional<std::string_view> findSymbolWord(std::span<const SymbolWord> table, char32_t character) {
    for (const SymbolWord& symbol : table) {
        if (symbol.character == character) return symbol.word;
    }
    return std::nullopt;
}

}  // namespace textnorm::tn
