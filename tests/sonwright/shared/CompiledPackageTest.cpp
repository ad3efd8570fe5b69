/*
 * Writes a small model package, compiles it and checks both the result and what remains on disk.
 * The fixture points TMPDIR at a directory of its own, separate from the one holding the package,
 * so an empty directory afterwards shows that the compiled files were removed, on success and on
 * failure alike.
 */
#include "sonwright/shared/CompiledPackage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "support/PackageWriter.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/FunctionModel.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;

fs::path doublingPackage(const fs::path& folder) {
    testsupport::PackageWriter writer;
    writer.input("x", "Float32", {1, 2}).output("y", "Float32", {1, 2});
    // The program multiplies its input by two, which makes the expected prediction easy to work
    // out by hand.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 2]> x) {
            tensor<fp32, [1, 2]> y = mul(x = x, y = fp32(2))[name = string("y")];
    } -> (y);
}
)");
    return writer.write(folder, "Doubling");
}

class CompiledPackageTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory folder_;
    testsupport::TemporaryDirectory temporary_;
    // Must stay declared after temporary_, whose path it reads; members are initialized in
    // declaration order and destroyed in reverse.
    testsupport::ScopedEnvironment environment_{{{"TMPDIR", temporary_.path().string()}}};
};

TEST_F(CompiledPackageTest, CompilesIntoAPrivateFolderThatGoesWithTheObjectWhileTheModelStaysUsable) {
    const auto package = doublingPackage(folder_.path());
    fs::path folder;
    {
        const auto compiled = CompiledPackage::compile(package);
        folder = compiled.folder();
        EXPECT_EQ(folder.parent_path(), temporary_.path());
        // Masking with perms::all leaves just the permission bits, which must grant access to the
        // owner and nobody else.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(compiled.bundle(), folder / "Doubling.mlmodelc");
    }
    // The compiled object went out of scope above, and its folder must go with it.
    EXPECT_FALSE(fs::exists(folder));

    const auto model = CompiledPackage::load(package, {.computeUnits = coreml::MLComputeUnits::cpuOnly});
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
    // Predicting after the directory is seen empty proves the model no longer needs its compiled
    // files there.
    const auto outputs = model->prediction(coreml::MLDictionaryFeatureProvider{{"x", testsupport::arrayOf({1, 2}, {1.5, -3})}});
    EXPECT_EQ(testsupport::valuesOf(*outputs->multiArray("y")), (std::vector<double>{3, -6}));
}

TEST_F(CompiledPackageTest, ACorruptPackageFailsWithTheCompilersErrorAndLeavesNothing) {
    const auto package = doublingPackage(folder_.path());
    {
        // The inner scope closes the stream, so the truncated JSON is on disk before loading
        // starts.
        std::ofstream manifest(package / "Manifest.json", std::ios::trunc);
        manifest << "{";
    }
    EXPECT_THAT([&] { CompiledPackage::load(package, {}); },
                testsupport::ThrowsKind<coreml::MLModelError>(coreml::MLModelError::Kind::malformedBundle));
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

}  // namespace
}  // namespace sonwright
