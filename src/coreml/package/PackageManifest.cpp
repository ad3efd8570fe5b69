/*
 * Finds the path of the root model file in a package's manifest and checks that it is relative and
 * has no parent-folder part. PackageManifest::read loads the text from disk and passes it to
 * parse, which touches no files. The checks work from the outer object inward, so each lookup runs
 * on a value whose kind has been established, and the first one that does not hold throws.
 */
#include "coreml/package/PackageManifest.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "coreml/MLModelError.hpp"
#include "platform/JsonInput.hpp"

namespace coreml {
namespace {

[[noreturn]] void fail(const std::string& file, const std::string& what) {
    throw MLModelError(MLModelError::Kind::malformedBundle, "'" + file + "': " + what);
}

}  // namespace

PackageManifest PackageManifest::parse(const std::string& text, const std::string& fileName) {
    const auto json = platform::JsonInput::parseOrDiscarded(text);
    if (json.is_discarded()) fail(fileName, "is not valid JSON");
    if (!json.is_object()) fail(fileName, "does not hold an object");
    PackageManifest manifest;
    // The version is optional and merely stored; only its kind is checked.
    const auto version = json.find("fileFormatVersion");
    if (version != json.end()) {
        if (!version->is_string()) fail(fileName, "key 'fileFormatVersion' is not a string");
        manifest.fileFormatVersion = version->get<std::string>();
    }
    const auto root = json.find("rootModelIdentifier");
    if (root == json.end()) fail(fileName, "key 'rootModelIdentifier' is missing");
    if (!root->is_string() || root->get<std::string>().empty()) fail(fileName, "key 'rootModelIdentifier' is not a string");
    manifest.rootModelIdentifier = root->get<std::string>();
    const auto items = json.find("itemInfoEntries");
    if (items == json.end()) fail(fileName, "key 'itemInfoEntries' is missing");
    if (!items->is_object()) fail(fileName, "key 'itemInfoEntries' is not an object");
    // The identifier is itself a key of 'itemInfoEntries', so the lookup uses its full text and
    // only the messages use the shortened one.
    const auto item = items->find(manifest.rootModelIdentifier);
    const std::string shown = platform::JsonInput::shorten(manifest.rootModelIdentifier);  // the file's text, of any length
    if (item == items->end()) fail(fileName, "the root model '" + shown + "' is not listed in 'itemInfoEntries'");
    const std::string where = "itemInfoEntries." + shown + ".path";
    if (!item->is_object()) fail(fileName, "key 'itemInfoEntries." + shown + "' is not an object");
    const auto path = item->find("path");
    if (path == item->end()) fail(fileName, "key '" + where + "' is missing");
    if (!path->is_string() || path->get<std::string>().empty()) fail(fileName, "key '" + where + "' is not a string");
    const std::filesystem::path relative(path->get<std::string>());
    if (relative.is_absolute()) fail(fileName, "key '" + where + "' is an absolute path");
    // Has to run before the normalization below, which would fold such parts away: "a/../b" would
    // turn into "b". Any ".." is refused, even one that would stay inside the package.
    for (const auto& part : relative) {
        if (part == "..") fail(fileName, "key '" + where + "' leaves the package");
    }
    manifest.rootModelPath = relative.lexically_normal();
    return manifest;
}

// Messages name just "Manifest.json", not the folder it was looked for in.
PackageManifest PackageManifest::read(const std::filesystem::path& package) {
    const std::filesystem::path file = package / "Manifest.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("Manifest.json", "is missing or cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), "Manifest.json");
}

}  // namespace coreml
