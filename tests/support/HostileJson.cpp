/*
 * Turns one valid JSON document into many damaged ones and checks how a reader copes with each.
 * Some damage is done to the dumped text, by cutting it or splicing bytes in; the rest is done to
 * the parsed value, by adding members or swapping nodes of one kind for another value before
 * dumping. Each text then goes to the reader, which may return normally or throw an exception that
 * the caller accepts and whose description is short enough.
 */
#include "support/HostileJson.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace testsupport {

namespace {

using Json = nlohmann::json;

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `value` with every node that `replace` answers for replaced by its answer, children first
// left alone when a node is replaced. Recurses: only for the valid documents tests write.
Json mapped(const Json& value, const std::function<std::optional<Json>(const Json&)>& replace, bool isRoot = true) {
    // The root is never offered to `replace`, so the top level keeps its kind. The walk is depth
    // first, with members in the sorted key order of nlohmann::json, so predicates that count
    // nodes meet them in the same order on every pass. A replaced node is not entered: emptying
    // arrays turns {"a":[1,[2]]} into {"a":[]}.
    if (!isRoot) {
        if (auto replacement = replace(value)) return *replacement;
    }
    if (value.is_object()) {
        Json result = Json::object();
        for (const auto& [key, member] : value.items()) result[key] = mapped(member, replace, false);
        return result;
    }
    if (value.is_array()) {
        Json result = Json::array();
        for (const auto& element : value) result.push_back(mapped(element, replace, false));
        return result;
    }
    return value;
}

// The text of `valid` with `inserted` put right after the first quote: inside the first key
// or string.
std::string intoFirstString(const std::string& text, const std::string& inserted) {
    // With X inserted, {"a":1} becomes {"Xa":1}. The bytes go in raw, so a backslash starts a JSON
    // escape. A text without any quote, such as [1,2], gives way to a string of the inserted bytes
    // alone.
    const auto quote = text.find('"');
    if (quote == std::string::npos) return "\"" + inserted + "\"";
    return text.substr(0, quote + 1) + inserted + text.substr(quote + 1);
}

}  // namespace

std::vector<HostileFile> hostileJsonFiles(const Json& valid) {
    const std::string text = valid.dump();
    const std::string deep = nestedArrays(100'000);
    // For {"a":1}, seven bytes long, the three cuts leave {, then {"a and then {"a":1 without its
    // closing brace.
    std::vector<HostileFile> files = {
        {"empty", ""},
        {"cut after one byte", text.substr(0, 1)},
        {"cut in the middle", text.substr(0, text.size() / 2)},
        {"cut one byte short", text.substr(0, text.size() - 1)},
        {"nested 100,000 deep", deep},
        {"nested and unterminated", std::string(100'000, '{')},
        {"top level null", "null"},
        {"top level number", "42"},
        {"top level string", "\"text\""},
        {"top level array", "[1, 2]"},
        {"top level object", "{\"unknown\": 1}"},
        {"bytes that are not UTF-8", intoFirstString(text, "\xff\xfe\xc3")},
        {"an escaped lone surrogate", intoFirstString(text, "\\ud800")},
    };
    if (valid.is_object()) {
        // The deep nesting is spliced into dumped text, over the four letters of a null, because
        // dumping a value nested that deep would recurse once per level.
        Json unknownKey = valid;
        unknownKey["\x7f unknown"] = nullptr;
        std::string withDeepKey = unknownKey.dump();
        withDeepKey.replace(withDeepKey.find("null"), 4, deep);
        files.push_back({"nested under an unknown key", withDeepKey});
        if (!valid.empty()) {
            Json first = valid;
            first[valid.begin().key()] = nullptr;
            std::string deepMember = first.dump();
            deepMember.replace(deepMember.find("null"), 4, deep);
            files.push_back({"nested in place of the first member", deepMember});
        }
        Json longKey = valid;
        // The long key borrows the value of the first member, or 1 in an empty object, so that its
        // length is what stands out.
        longKey[std::string(1'000'000, 'k')] = valid.empty() ? Json(1) : valid.begin().value();
        files.push_back({"a key of a million bytes", longKey.dump()});
        Json many = valid;
        for (int i = 0; i < 100'000; ++i) many["extra" + std::to_string(i)] = nullptr;
        files.push_back({"100,000 extra members", many.dump()});
    }
    if (valid.is_array()) {
        Json many = valid;
        for (int i = 0; i < 100'000; ++i) many.push_back(nullptr);
        files.push_back({"100,000 extra elements", many.dump()});
    }

    // Adds a file only when the swap changed something: a document without numbers below its root
    // gets no number cases, and one whose numbers are all 0 gets no "every number 0". Object keys
    // are not nodes, so they stay as they are.
    const auto replaceEach = [&](const std::string& name, auto matches, const Json& by) {
        const auto replaced = mapped(valid, [&](const Json& node) -> std::optional<Json> {
            if (matches(node)) return by;
            return std::nullopt;
        });
        if (replaced != valid) files.push_back({name, replaced.dump()});
    };
    const auto isString = [](const Json& node) { return node.is_string(); };
    const auto isNumber = [](const Json& node) { return node.is_number(); };
    replaceEach("every string a number", isString, 7);
    replaceEach("every string an array", isString, Json::array({"x"}));
    bool firstString = true;
    replaceEach("the first string a million bytes",
                [&](const Json& node) { return node.is_string() && std::exchange(firstString, false); },
                std::string(1'000'000, 's'));
    // Each string in turn longer than a description may be, for a reader that copies the one
    // it refuses into its message.
    std::size_t strings = 0;
    // Replaces nothing and drops the result: this pass only counts the strings that the loop below
    // will meet.
    mapped(valid, [&](const Json& node) -> std::optional<Json> {
        if (node.is_string()) ++strings;
        return std::nullopt;
    });
    for (std::size_t n = 0; n < strings; ++n) {
        // Starts again for each n. With three strings and n = 1, `seen` is 0, 1 and 2 in turn, so
        // only the second one is replaced.
        std::size_t seen = 0;
        replaceEach("string " + std::to_string(n + 1) + " of " + std::to_string(strings) + " 4,096 bytes",
                    [&](const Json& node) { return node.is_string() && seen++ == n; }, std::string(4'096, 's'));
    }
    replaceEach("every number a string", isNumber, "7");
    replaceEach("every number null", isNumber, nullptr);
    replaceEach("every number true", isNumber, true);
    replaceEach("every array an object", [](const Json& node) { return node.is_array(); }, Json::object());
    replaceEach("every array empty", [](const Json& node) { return node.is_array(); }, Json::array());
    replaceEach("every object an array", [](const Json& node) { return node.is_object(); }, Json::array());
    replaceEach("every object empty", [](const Json& node) { return node.is_object(); }, Json::object());
    // Values at the edges of number types: 2^63 is one more than a signed 64-bit integer holds,
    // 2^64 - 1 is the largest unsigned one, and 1.5e18 would fit the signed type but is dumped as
    // a floating-point number.
    const std::pair<const char*, Json> numbers[] = {
        {"1e308", 1e308},
        {"-1e308", -1e308},
        {"1.5e18", 1.5e18},
        {"2^64 - 1", 18446744073709551615ULL},
        {"2^63", 9223372036854775808ULL},
        {"-2^63", std::numeric_limits<std::int64_t>::min()},
        {"0.5", 0.5},
        {"-1", -1},
        {"0", 0},
    };
    for (const auto& [name, number] : numbers) replaceEach(std::string("every number ") + name, isNumber, number);
    // A number no double holds, which the parser itself refuses.
    const std::string placeholder = "@@number@@";
    // A Json value cannot carry 1e999, which overflows a double, so a marker string holds each
    // place until the document is text.
    std::string huge = mapped(valid, [&](const Json& node) -> std::optional<Json> {
                           if (node.is_number()) return placeholder;
                           return std::nullopt;
                       }).dump();
    // The two extra characters are the marker's quotes, so {"a":"@@number@@"} becomes {"a":1e999},
    // a bare number. Each round removes one marker, which ends the loop.
    for (auto at = huge.find("\"" + placeholder + "\""); at != std::string::npos; at = huge.find("\"" + placeholder + "\"")) {
        huge.replace(at, placeholder.size() + 2, "1e999");
    }
    if (huge != text) files.push_back({"every number 1e999", huge});
    return files;
}

void expectHostileJsonHandled(const Json& valid, const std::function<void(const std::string& contents)>& read,
                              const std::function<bool(const std::exception&)>& accepted) {
    for (const auto& file : hostileJsonFiles(valid)) {
        SCOPED_TRACE(file.name);
        // The handlers for bad_alloc and length_error must precede the one for std::exception,
        // their base; otherwise `accepted` could let them pass. Failures here are not fatal, so
        // the remaining files still run, and the trace names the file at fault.
        try {
            read(file.contents);
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "ran out of memory";
        } catch (const std::length_error& error) {
            ADD_FAILURE() << "asked for a size past the limits: " << error.what();
        } catch (const std::exception& error) {
            const auto length = std::strlen(error.what());
            EXPECT_TRUE(accepted(error)) << "unexpected " << typeid(error).name() << ": "
                                         << std::string(error.what()).substr(0, 300);
            // This limit is why 4,096-byte strings are tried: a reader that copies one whole into
            // its message exceeds it. The failure text quotes only the first 300 bytes.
            EXPECT_LE(length, 2048U) << "a description of " << length << " bytes: "
                                     << std::string(error.what()).substr(0, 300);
        } catch (...) {
            ADD_FAILURE() << "threw something that is no std::exception";
        }
    }
}

}  // namespace testsupport
