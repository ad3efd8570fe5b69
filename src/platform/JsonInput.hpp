#pragma once
// The one way in for JSON that comes from a file or a download: nlohmann's parser, refusing
// documents nested deeper than `maxDepth`. Copying, comparing and printing a JSON value
// recurse once per level, so a hostile file nested a hundred thousand levels deep would end
// the process in whichever reader touched it first; with the limit every value a reader holds
// is shallow enough for any of them. Parsing itself keeps its own stack and never recurses.
//
// Each reader turns `JsonInput::TooDeep` into its family's format error naming the file; the
// overloads taking `refuse` do that in one place: `refuse(reason)` is called with the reason
// text and must throw (when it returns, TooDeep goes on). Syntax errors stay
// nlohmann::json::parse_error, as every reader already expects.
//
// `excerpt` and `quote` give the text of a value or key for an error message, bounded
// whatever the document holds.
// Stateless; any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

struct JsonInput {
    JsonInput() = delete;

    // Far beyond the few levels any model file uses, far below what recursion can take.
    static constexpr std::size_t maxDepth = 256;
    // Bytes of a value's text that `excerpt` keeps.
    static constexpr std::size_t excerptLength = 48;

    // Thrown for a document nested deeper than maxDepth; what() says so.
    class TooDeep : public std::runtime_error {
    public:
        TooDeep();
    };

    // `text` as one JSON document. Throws nlohmann::json::parse_error when it is not JSON
    // (trailing text and numbers past the double range included) and TooDeep when it nests
    // too deep.
    // (There is deliberately no reader for ordered_json: its objects find keys by a linear
    // search, so a file of a hundred thousand members would take seconds to parse.)
    static nlohmann::json parse(std::string_view text);

    // Like parse, but a document that is not JSON or nests too deep gives a discarded value
    // (is_discarded()); never throws for either.
    static nlohmann::json parseOrDiscarded(std::string_view text);

    // (Json is a parameter only so that this header needs no more than json_fwd.hpp.)
    template <typename Refuse, typename Json = nlohmann::json>
    static Json parse(std::string_view text, Refuse&& refuse) {
        try {
            return parseAs<Json>(text);
        } catch (const TooDeep& error) {
            refuse(std::string(error.what()));
            throw;
        }
    }

    // A short text for `value` in an error message: numbers, booleans and null as JSON
    // writes them, a string quoted and cut after excerptLength bytes (at a character
    // boundary, marked "…"), an array or object by its kind and size.
    static std::string excerpt(const nlohmann::json& value);
    static std::string excerpt(const nlohmann::ordered_json& value);
    // A key or other text from a document, quoted and cut as excerpt cuts a string.
    static std::string quote(std::string_view text);
    // The same cut without the quotes and escapes, for messages that quote in their own way.
    static std::string shorten(std::string_view text);

private:
    // parse(text) for Json = nlohmann::json. A call that depends on Json needs the complete
    // type only where it is instantiated; calling parse(text) directly from the template
    // would need it here, where json_fwd.hpp declares it incomplete.
    template <typename Json>
    static Json parseAs(std::string_view text);
};

template <>
nlohmann::json JsonInput::parseAs<nlohmann::json>(std::string_view text);

}  // namespace platform
