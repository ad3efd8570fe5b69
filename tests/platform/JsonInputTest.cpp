/*
 * Checks the limits JsonInput puts around nlohmann's parser. Text nested past maxDepth is refused
 * with TooDeep or with an error the caller supplies, while plain syntax errors stay parse_error.
 * parseOrDiscarded reports both as a discarded value without throwing. The last test covers the
 * short excerpts of values that go into messages.
 */
#include "platform/JsonInput.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace platform {
namespace {

// Depth 2 gives "[[]]": each bracket pair is one level and the innermost array is empty.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"k":{"k":0}}; the innermost 0 is a scalar and adds no level.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
    text += "0";
    text += std::string(depth, '}');
    return text;
}

TEST(JsonInput, AcceptsDocumentsUpToTheDepthLimitAndRefusesDeeperOnes) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // The pairs at maxDepth and one past it fix the boundary exactly, for arrays and objects
    // separately.
    const Case cases[] = {
        {"arrays at the limit", nestedArrays(JsonInput::maxDepth), true},
        {"objects at the limit", nestedObjects(JsonInput::maxDepth), true},
        {"arrays one past", nestedArrays(JsonInput::maxDepth + 1), false},
        {"objects one past", nestedObjects(JsonInput::maxDepth + 1), false},
        // Far past any recursion the process could survive when the value is copied or printed.
        {"arrays 200,000 deep", nestedArrays(200'000), false},
        {"an unknown key holding a deep value", "{\"chunkSize\": 1, \"x\": " + nestedArrays(100'000) + "}", false},
        {"deep and unterminated", std::string(100'000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const auto value = JsonInput::parse(c.text);
            const auto copy = value;  // copying recurses per level
            // Array texts are already in dump's compact form and can be compared with the source.
            // Texts with objects are compared with the dump of the value that was copied.
            EXPECT_EQ(copy.dump(), c.text.find('{') == std::string::npos ? c.text : value.dump());
            EXPECT_FALSE(JsonInput::parseOrDiscarded(c.text).is_discarded());
        } else {
            // The unterminated text also gives TooDeep, not a syntax error, so the depth must be
            // noticed before the end of the input is.
            EXPECT_THROW(JsonInput::parse(c.text), JsonInput::TooDeep);
            EXPECT_TRUE(JsonInput::parseOrDiscarded(c.text).is_discarded());
        }
    }
}

TEST(JsonInput, SyntaxErrorsStayTheParsersOwnAndTheDiscardedFormNeverThrows) {
    // Besides broken syntax, the list holds a byte that is not UTF-8 and two numbers beyond the
    // range of a double; these too must come out as parse_error.
    for (const std::string text : {"", "{", "[1,]", "{\"a\": 1} trailing", "nul", "\"\xff\"", "[1e999]", "-1e400"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JsonInput::parse(text), nlohmann::json::parse_error);
        EXPECT_TRUE(JsonInput::parseOrDiscarded(text).is_discarded());
    }
    const auto object = JsonInput::parse(R"({"b": 1, "a": [true, null, 2.5, "x"], "b": 2})");
    // nlohmann::json keeps object keys sorted, so "a" is printed before "b" whatever the input
    // order.
    EXPECT_EQ(object.dump(), R"({"a":[true,null,2.5,"x"],"b":2})");  // a repeated key keeps its last value
}

TEST(JsonInput, RefuseTurnsTheDepthErrorIntoTheCallersOwn) {
    struct FamilyError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Receives only the reason and adds the file name itself; what it throws takes the place of
    // TooDeep.
    const auto refuse = [](const std::string& reason) { throw FamilyError("vocab.json: " + reason); };
    try {
        JsonInput::parse(nestedArrays(1'000), refuse);
        FAIL() << "no error";
    } catch (const FamilyError& error) {
        // The text spells out the limit, so it has to change together with maxDepth.
        EXPECT_EQ(std::string(error.what()), "vocab.json: JSON nested deeper than 256 levels");
    }
    EXPECT_THROW(JsonInput::parse(nestedObjects(1'000), refuse), FamilyError);
    // Syntax errors are not the caller's to rename.
    EXPECT_THROW(JsonInput::parse("{", refuse), nlohmann::json::parse_error);
    // A refuse that returns leaves the depth error itself.
    EXPECT_THROW(JsonInput::parse(nestedArrays(1'000), [](const std::string&) {}), JsonInput::TooDeep);
    // Within the limit refuse is not called, and the value comes back as usual.
    EXPECT_EQ(JsonInput::parse("[1]", refuse), nlohmann::json::array({1}));
}

TEST(JsonInput, ExcerptsStayShortWhateverTheValue) {
    const std::string longText(100'000, 'a');
    // 47 ASCII bytes then a two-byte character straddling the cut: the cut moves before it.
    const std::string straddling = std::string(47, 'b') + "é" + "tail";
    // The ellipsis stands outside the closing quote, so it cannot be read as part of the string.
    // Containers are described by their element count alone, which keeps even a value at maxDepth
    // short.
    const struct {
        nlohmann::json value;
        std::string expected;
    } cases[] = {
        {42, "42"},
        {-2.5, "-2.5"},
        {true, "true"},
        {nullptr, "null"},
        {"short", "\"short\""},
        {longText, "\"" + std::string(JsonInput::excerptLength, 'a') + "\"…"},
        {straddling, "\"" + std::string(47, 'b') + "\"…"},
        {nlohmann::json::array({1, 2, 3}), "an array of 3 elements"},
        {nlohmann::json::object({{"a", 1}}), "an object of 1 members"},
        {JsonInput::parse(nestedArrays(JsonInput::maxDepth)), "an array of 1 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonInput::excerpt(c.value), c.expected);
        // The same text is expected from ordered_json, a separate type.
        EXPECT_EQ(JsonInput::excerpt(nlohmann::ordered_json(c.value)), c.expected);
    }
    // Bytes that are not UTF-8 are replaced, not passed into the message.
    EXPECT_EQ(JsonInput::excerpt(nlohmann::json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
    // A lone 0xFF becomes EF BF BD, the UTF-8 form of U+FFFD. quote adds quotation marks; shorten
    // below does not.
    EXPECT_EQ(JsonInput::quote("a\xff"), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(JsonInput::quote(longText), "\"" + std::string(JsonInput::excerptLength, 'a') + "\"…");
    EXPECT_EQ(JsonInput::shorten(longText), std::string(JsonInput::excerptLength, 'a') + "…");
    EXPECT_EQ(JsonInput::shorten("it's"), "it's");
}

}  // namespace
}  // namespace platform
