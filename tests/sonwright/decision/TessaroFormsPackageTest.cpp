// Package preparation in temporary trees: compiled in place without links, from a private
// copy with every link replaced by what it points to otherwise.
#include "sonwright/decision/TessaroFormsPackage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/decision/TessaroFormsError.hpp"
#include "sonwright/decision/TessaroFormsManager.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyAuxiliaryBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testsupport::ModelForm;
using testsupport::ThrowsKind;
using testsupport::TinyTessaroFormsBundles;
using testsupport::WhatIs;

// Gives a test one tree for its packages and a second, separate directory that TMPDIR points to. A
// private copy made during preparation therefore lands in the second one, and a test proves that
// nothing was left behind by finding it empty.
class TessaroFormsPackageTest : public ::testing::Test {
protected:
    // A package whose weight file lives outside it, behind a link.
    fs::path packageWithLinkedWeights() {
        const auto package = TinyTessaroFormsBundles::write(folder_ / "models", ModelForm::package);
        const auto data = package / "Data" / "com.apple.CoreML";
        fs::create_directories(folder_ / "elsewhere");
        // The file has to move before the link is made, because the link takes over the path the
        // file has just left and cannot be created while something is still there.
        fs::rename(data / "model.mlmodel", folder_ / "elsewhere" / "model.mlmodel");
        fs::create_symlink(folder_ / "elsewhere" / "model.mlmodel", data / "model.mlmodel");
        return package;
    }

    testsupport::TemporaryDirectory folder_;
    testsupport::TemporaryDirectory temporary_;
    // Has to stay below temporary_: members are initialised in declaration order, and this one
    // reads that directory's path. Destruction runs the other way round, so the environment is
    // restored while the directory still exists.
    testsupport::ScopedEnvironment environment_{{{"TMPDIR", temporary_.path().string()}}};
};

TEST_F(TessaroFormsPackageTest, APackageWithoutLinksIsUsedWhereItLies) {
    const auto package = TinyTessaroFormsBundles::write(folder_.path(), ModelForm::package);
    auto prepared = TessaroFormsPackage::prepare(package);
    // The expected path is canonical because the temporary folder may itself be reached through a
    // link on some systems.
    EXPECT_EQ(prepared.url(), fs::canonical(package));
    EXPECT_FALSE(prepared.temporaryDirectory());
    // With no private copy to delete, cleanup has to leave the caller's own package alone, which
    // the manifest check confirms.
    prepared.cleanup();
    EXPECT_TRUE(fs::exists(package / "Manifest.json"));
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

TEST_F(TessaroFormsPackageTest, APackageWithALinkOutsideIsCopiedPrivatelyWithTheLinkedBytes) {
    const auto package = packageWithLinkedWeights();
    auto prepared = TessaroFormsPackage::prepare(package);
    ASSERT_TRUE(prepared.temporaryDirectory());
    // Taken as a copy of the path, since it is needed after cleanup to check that the folder has
    // gone.
    const auto folder = *prepared.temporaryDirectory();
    EXPECT_EQ(folder.parent_path(), temporary_.path());
    // Masking with perms::all drops the bits for unknown permissions. What is left must be read,
    // write and search for the owner and nothing for group or others, that is mode 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(prepared.url(), folder / package.filename());
    const auto copied = prepared.url() / "Data" / "com.apple.CoreML" / "model.mlmodel";
    EXPECT_FALSE(fs::is_symlink(copied));
    EXPECT_EQ(testsupport::readFile(copied), testsupport::readFile(folder_ / "elsewhere" / "model.mlmodel"));
    prepared.cleanup();
    EXPECT_FALSE(fs::exists(folder));

    // Through the manager: compiled from the copy, nothing left behind.
    const auto manager = TessaroFormsManager::loadFrom(package);
    const std::vector<std::string> options{"a", "b"};
    // A right answer from the loaded model shows that the copied weights were really read: "c"
    // selects the second option, index 1.
    EXPECT_EQ(manager->score("c", options).selectedIndex, 1);
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

TEST_F(TessaroFormsPackageTest, ALinkBackToItsOwnParentIsACycleAndLeavesNothingBehind) {
    const auto package = TinyTessaroFormsBundles::write(folder_.path(), ModelForm::package);
    // The link points at the package that contains it, so a copy that followed links blindly would
    // descend through Data/loop/Data/loop without end.
    fs::create_directory_symlink(package, package / "Data" / "loop");
    EXPECT_THAT([&] { TessaroFormsPackage::prepare(package); },
                ThrowsKind<TessaroFormsError>(TessaroFormsError::Kind::invalidModel,
                                              WhatIs("Invalid TESSARO-FORMS model: Package contains a symbolic-link cycle")));
    EXPECT_THROW(TessaroFormsManager::loadFrom(package), TessaroFormsError);
    // Covers both failed calls above: the partial copy has to be removed on the error path too,
    // when the caller never receives an object to clean up.
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

TEST_F(TessaroFormsPackageTest, APackagePathThatIsALinkIsResolvedAndItsCopyTakesTheCallersName) {
    const auto package = packageWithLinkedWeights();
    const auto alias = folder_ / "Alias.mlpackage";
    fs::create_directory_symlink(package, alias);
    const auto prepared = TessaroFormsPackage::prepare(alias);
    ASSERT_TRUE(prepared.temporaryDirectory());
    // The copy is named after the path the caller passed, not after the package the link leads to.
    EXPECT_EQ(prepared.url().filename(), "Alias.mlpackage");
    EXPECT_TRUE(fs::exists(prepared.url() / "Manifest.json"));

    const auto plain = TinyTessaroFormsBundles::write(folder_ / "plain", ModelForm::package);
    fs::create_directory_symlink(plain, folder_ / "Plain.mlpackage");
    // A link at the package path alone does not call for a copy. With no links inside, the
    // resolved directory is used directly.
    EXPECT_EQ(TessaroFormsPackage::prepare(folder_ / "Plain.mlpackage").url(), fs::canonical(plain));
}

}  // namespace
}  // namespace sonwright
