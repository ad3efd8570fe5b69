/*
 * Checks the default model configuration for each compute unit choice, and the models folder
 * derived from environment variables that the test overrides.
 */
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"

using sonwright::MLModelConfigurationUtils;

namespace {

TEST(MLModelConfigurationUtils, DefaultConfigurationTakesTheUnitsAndAllowsLowPrecision) {
    for (auto units : coreml::allComputeUnits) {
        auto configuration = MLModelConfigurationUtils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_FALSE(configuration.functionName.has_value());
    }
}

TEST(MLModelConfigurationUtils, DefaultModelsDirectoryIsBelowTheDataHome) {
    testsupport::ScopedEnvironment environment{{"XDG_DATA_HOME", "/data/home"}, {"HOME", "/home/user"}};
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), std::filesystem::path("/data/home/Sonwright/Models"));
    // The slash in the argument yields nested folders below the models directory, not one folder
    // with an escaped name.
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("parakeet-eou-streaming/160ms"),
              std::filesystem::path("/data/home/Sonwright/Models/parakeet-eou-streaming/160ms"));
    // The outer override is still in scope, but the path expected below holds only if
    // XDG_DATA_HOME is no longer in effect; the lookup then falls back to .local/share under HOME.
    testsupport::ScopedEnvironment fallback{{"HOME", "/home/user"}};
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(),
              std::filesystem::path("/home/user/.local/share/Sonwright/Models"));
}

}  // namespace
