#include "tamberlo/core/UserDefaults.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

using tamberlo::UserDefaults;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

TEST(UserDefaults, LivesInTheConfigHome) {
    TemporaryDirectory config;
    ScopedEnvironment scoped({{"XDG_CONFIG_HOME", config.path().string()}});
    EXPECT_EQ(UserDefaults::standard().file(), config / "Tamberlo" / "defaults.json");
}

TEST(UserDefaults, StoresValuesByKeyAndKeepsTheOthers) {
    TemporaryDirectory folder;
    const UserDefaults defaults(folder / "Tamberlo" / "defaults.json");
    EXPECT_FALSE(defaults.value("visaFiguren").has_value());
    ASSERT_TRUE(defaults.set("visaFiguren", false));
    ASSERT_TRUE(defaults.set("figurensPosition", "{10, 20}"));
    // Another reader of the same file sees both.
    const UserDefaults other(defaults.file());
    EXPECT_EQ(other.boolValue("visaFiguren"), false);
    EXPECT_EQ(other.stringValue("figurensPosition"), "{10, 20}");
    // A value of another type reads as missing through the typed readers.
    EXPECT_FALSE(other.boolValue("figurensPosition").has_value());
    EXPECT_FALSE(other.stringValue("visaFiguren").has_value());
    ASSERT_TRUE(defaults.remove("visaFiguren"));
    EXPECT_FALSE(other.value("visaFiguren").has_value());
    EXPECT_TRUE(other.value("figurensPosition").has_value());
}

TEST(UserDefaults, AnUnreadableFileReadsAsEmpty) {
    TemporaryDirectory folder;
    const auto file = folder.writeFile("defaults.json", "{ not json");
    const UserDefaults defaults(file);
    EXPECT_FALSE(defaults.value("visaFiguren").has_value());
    folder.writeFile("defaults.json", "[true]");
    EXPECT_FALSE(defaults.value("visaFiguren").has_value());
}
