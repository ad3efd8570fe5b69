/*
 * Parses package manifests given as JSON text and checks that the root model is found through its
 * identifier and its path is resolved within the package. Wrong manifests must raise a
 * malformedBundle error that names both the file and the key or path at fault. The last test hands
 * a valid manifest to a shared helper, together with a parse callback and a check on the errors
 * that may come out of it.
 */
#include "coreml/package/PackageManifest.hpp"

#include <gtest/gtest.h>

#include "coreml/MLModelError.hpp"
#include "support/HostileJson.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::MLModelError;
using coreml::PackageManifest;
using testing::AllOf;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(PackageManifest, FindsTheRootModelAmongTheItems) {
    const auto manifest = PackageManifest::parse(R"({
        "fileFormatVersion": "1.0.0",
        "itemInfoEntries": {
            "a1b2": {"author": "com.apple.CoreML", "name": "weights", "path": "com.apple.CoreML/weights"},
            "C3D4": {"author": "com.apple.CoreML", "name": "model.mlmodel", "path": "com.apple.CoreML/./model.mlmodel"}
        },
        "rootModelIdentifier": "C3D4"
    })", "Manifest.json");
    EXPECT_EQ(manifest.fileFormatVersion, "1.0.0");
    EXPECT_EQ(manifest.rootModelIdentifier, "C3D4");
    // The entry spells the path with a "./" in the middle. Paths compare element by element, and
    // "." counts as an element, so this holds only if the parser normalizes the path.
    EXPECT_EQ(manifest.rootModelPath, std::filesystem::path("com.apple.CoreML/model.mlmodel"));
}

TEST(PackageManifest, WrongManifestsNameTheKey) {
    struct Case {
        const char* json;
        const char* expected;
    };
    // Each text is built around one defect, so the message shows which check fired. An empty path
    // is reported like one that is not a string. The path "x/../../m" enters x, returns to the
    // package with the first "..", and leaves it with the second. The last case has a usable root
    // model, which leaves the version's type as the only thing to refuse.
    const std::vector<Case> cases = {
        {"[", "is not valid JSON"},
        {"[]", "does not hold an object"},
        {R"({"itemInfoEntries": {}})", "key 'rootModelIdentifier' is missing"},
        {R"({"rootModelIdentifier": 7, "itemInfoEntries": {}})", "key 'rootModelIdentifier' is not a string"},
        {R"({"rootModelIdentifier": "A"})", "key 'itemInfoEntries' is missing"},
        {R"({"rootModelIdentifier": "A", "itemInfoEntries": []})", "key 'itemInfoEntries' is not an object"},
        {R"({"rootModelIdentifier": "A", "itemInfoEntries": {"B": {"path": "m"}}})", "the root model 'A' is not listed"},
        {R"({"rootModelIdentifier": "A", "itemInfoEntries": {"A": {"name": "m"}}})", "key 'itemInfoEntries.A.path' is missing"},
        {R"({"rootModelIdentifier": "A", "itemInfoEntries": {"A": {"path": ""}}})", "key 'itemInfoEntries.A.path' is not a string"},
        {R"({"rootModelIdentifier": "A", "itemInfoEntries": {"A": {"path": "/etc/passwd"}}})", "is an absolute path"},
        {R"({"rootModelIdentifier": "A", "itemInfoEntries": {"A": {"path": "x/../../m"}}})", "leaves the package"},
        {R"({"rootModelIdentifier": "A", "itemInfoEntries": {"A": {"path": "m"}}, "fileFormatVersion": 1})",
         "key 'fileFormatVersion' is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_THAT([&] { PackageManifest::parse(c.json, "Manifest.json"); },
                    ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle,
                                             WhatIs(AllOf(HasSubstr("'Manifest.json'"), HasSubstr(c.expected)))));
    }
}

TEST(PackageManifest, HostileManifestsAreRefusedNamingTheFile) {
    const auto valid = nlohmann::json::parse(R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "A",
        "itemInfoEntries": {"A": {"author": "com.apple.CoreML", "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"}}})");
    testsupport::expectHostileJsonHandled(
        valid, [](const std::string& contents) { PackageManifest::parse(contents, "Manifest.json"); },
        [](const std::exception& error) {
            // The pointer form of dynamic_cast gives null for another exception type where the
            // reference form would throw, and && then skips the message check.
            return dynamic_cast<const MLModelError*>(&error) != nullptr &&
                   std::string(error.what()).find("Manifest.json") != std::string::npos;
        });
}

}  // namespace
