#pragma once
// Hostile variants of a valid JSON file, for the table tests of the readers of downloaded
// files. Each reader must refuse every variant with a clear error of its own, or read it to
// a bounded result where its format allows.
//
//     testsupport::expectHostileJsonHandled(validTokenizer, [&](const std::string& contents) {
//         ChatterboxTokenizer(folder.writeFile("tokenizer.json", contents));
//     }, testsupport::errorOf<ChatterboxError, nlohmann::json::exception>());

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct HostileFile {
    std::string name;
    std::string contents;
};

// From `valid`: empty and cut-short texts; nesting far past any reader's depth, as the whole
// document, under a new key and in place of a member; a top level of each other type; every
// string, number, array and object in turn replaced by a value of another type; every
// number replaced by values past the usual ranges (1e308, −1e308, 1.5e18, 2^64 − 1, 2^63,
// −2^63, 0.5, −1, 0); bytes that are not UTF-8 and escapes of lone surrogates; a key and a
// string of a million bytes; each string in turn 4,096 bytes long; a hundred thousand extra
// members or elements.
std::vector<HostileFile> hostileJsonFiles(const nlohmann::json& valid);

// Calls `read` with each hostile variant of `valid`. It may return (a bounded success) or
// throw an exception `accepted` takes whose description is at most 2,048 bytes; any other
// exception, running out of memory, or a description that copies the file fails the test,
// naming the variant.
void expectHostileJsonHandled(const nlohmann::json& valid, const std::function<void(const std::string& contents)>& read,
                              const std::function<bool(const std::exception&)>& accepted);

// Accepts an exception of any of the given types.
template <typename... Errors>
std::function<bool(const std::exception&)> errorOf() {
    return [](const std::exception& error) { return (... || (dynamic_cast<const Errors*>(&error) != nullptr)); };
}

}  // namespace testsupport
