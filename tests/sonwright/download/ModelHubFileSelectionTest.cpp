// The tree filter of the repository download and its root fallback (no network).

#include <gtest/gtest.h>

#include "sonwright/download/ModelHub.hpp"

using sonwright::ModelHub;
using sonwright::RemoteFile;

namespace {

struct Case {
    std::string path;
    bool isDirectory;
    bool included;
};

void expectRule(const std::optional<std::string>& subPath, const ModelHub::NameSet& names,
                const std::vector<Case>& cases) {
    // The same subPath goes into both the patterns and the rule, and the rule is then asked about
    // each path as the lister would ask it.
    const auto rule = ModelHub::repoIncludeRule(subPath, ModelHub::includePatterns(subPath, names));
    for (const auto& c : cases) {
        EXPECT_EQ(rule(c.path, c.isDirectory), c.included) << c.path << (c.isDirectory ? " (directory)" : "");
    }
}

TEST(ModelHubFileSelection, WithoutASubPathOnlyRequiredFoldersAndTextFilesAreTaken) {
    // Names match by whole components, so Encoder.mlmodelc_v2 is not taken for Encoder.mlmodelc.
    // Files ending in .json or .txt are taken without being required, .md files are not.
    expectRule(std::nullopt, {"Encoder.mlmodelc", "vocab.json"},
               {{"Encoder.mlmodelc", true, true},
                {"Encoder.mlmodelc/weights", true, true},
                {"Encoder.mlmodelc/weights/weight.bin", false, true},
                {"Decoder.mlmodelc", true, false},
                {"Encoder.mlmodelc_v2/coremldata.bin", false, false},
                {"vocab.json", false, true},
                {"config.json", false, true},
                {"notes.txt", false, true},
                {"README.md", false, false}});
    // A required file inside a folder opens that folder: its other .json files come along, but
    // af.bin does not.
    expectRule(std::nullopt, {"voices/af.json"},
               {{"voices", true, true}, {"voices/af.json", false, true}, {"voices/bf.json", false, true},
                {"voices/af.bin", false, false}});
    // With no names given nothing is filtered out.
    expectRule(std::nullopt, {}, {{"anything", true, true}, {"anything/at/all.md", false, true}});
}

TEST(ModelHubFileSelection, WithASubPathBundlesAreTakenOnlyWhenRequired) {
    // Inside S, folders that are not bundles are taken whole, so S/voices/a.bin passes unrequired.
    // Loose .json and .model files pass, but .txt does not, unlike at the root. Paths outside S
    // fail.
    expectRule(std::string("S"), {"Model.mlmodelc"},
               {{"S/Model.mlmodelc", true, true},
                {"S/Model.mlmodelc/weights", true, true},
                {"S/Model.mlmodelc/weights/weight.bin", false, true},
                {"S/Other.mlmodelc", true, false},
                {"S/Other.mlmodelc/coremldata.bin", false, false},
                {"S/voices", true, true},
                {"S/voices/a.bin", false, true},
                {"S/tokenizer.model", false, true},
                {"S/config.json", false, true},
                {"S/readme.txt", false, false},
                {"T/config.json", false, false}});
    expectRule(std::string("S"), {}, {{"S/deep", true, true}, {"S/deep/any.md", false, true}});
}

TEST(ModelHubFileSelection, TheRootFallbackLooksForMissingPlainFilesAtTheTopOnly) {
    const std::vector<RemoteFile> listed{{"S/Encoder.mlmodelc/coremldata.bin", 1}, {"S/tokens.json", 1}};
    const auto missing =
        ModelHub::missingNamesForRootFallback(listed, {"Encoder.mlmodelc", "Decoder.mlmodelc", "tokens.json", "vocab.json"});
    // Encoder.mlmodelc and tokens.json were found under S. Decoder.mlmodelc is missing too, but it
    // is a bundle and the fallback seeks plain files only, which leaves vocab.json.
    EXPECT_EQ(missing, (ModelHub::NameSet{"vocab.json"}));
    const auto rule = ModelHub::rootFallbackRule(missing);
    EXPECT_TRUE(rule("vocab.json", false));
    // The name must belong to a file. Since directories are refused in general, the fallback never
    // descends below the top level.
    EXPECT_FALSE(rule("vocab.json", true));
    EXPECT_FALSE(rule("S", true));
    EXPECT_FALSE(rule("other.json", false));
}

}  // namespace
