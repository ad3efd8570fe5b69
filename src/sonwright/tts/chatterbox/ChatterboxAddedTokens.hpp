#pragma once
// The added tokens of a Chatterbox tokenizer and the cut of a text at them (internal to the
// family): tokens are tried longest first, counted in user-perceived characters, and the
// first that matches at a position wins. Immutable after construction; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

class ChatterboxAddedTokens {
public:
    struct Token {
        std::string content;
        std::int64_t id = 0;
    };

    // A stretch of text between added tokens (a view into the text given to split), or the id
    // of an added token.
    struct Segment {
        std::string_view text;
        std::optional<std::int64_t> addedId;
    };

    ChatterboxAddedTokens() = default;
    // Sorts `tokens` by character count, longest first, equal lengths in the given order.
    explicit ChatterboxAddedTokens(std::vector<Token> tokens);

    const std::vector<Token>& tokens() const { return tokens_; }

    // Cuts `text` at the added tokens, tried at every character, or, with a `gate`, only
    // where that character stands. Empty stretches are left out.
    std::vector<Segment> split(std::string_view text, std::string_view gate = {}) const;

private:
    std::vector<Token> tokens_;          // longest first
    std::vector<std::size_t> lengths_;  // in characters, beside tokens_
};

}  // namespace sonwright
