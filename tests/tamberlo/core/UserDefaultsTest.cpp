/*
 * Checks settings kept by key in a small text file under the user's config folder. The objects are
 * const and the values live in the file, so two objects on the same path see each other's changes.
 * Typed reads return an optional, which keeps "missing or of another type" apart from a stored
 * false.
 */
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
    EXPECT_EQ(UserDefaults::standard().file(), config / "Tamberlo" / "Tamberlo.conf");
}

TEST(UserDefaults, StoresValuesByKeyAndKeepsTheOthers) {
    TemporaryDirectory folder;
    const UserDefaults defaults(folder / "Tamberlo" / "Tamberlo.conf");
    EXPECT_FALSE(defaults.contains("visaFiguren"));
    // The Tamberlo folder does not exist yet, so the first set has to create it along with the
    // file.
    defaults.set("visaFiguren", false);
    defaults.set("figurensPosition", "{10, 20}");
    // Another reader of the same file sees both, with their types.
    const UserDefaults other(defaults.file());
    // An empty optional is not equal to false, so this also proves that the value was found.
    EXPECT_EQ(other.boolValue("visaFiguren"), false);
    EXPECT_EQ(other.stringValue("figurensPosition"), "{10, 20}");
    EXPECT_FALSE(other.boolValue("figurensPosition").has_value());
    defaults.remove("visaFiguren");
    EXPECT_FALSE(other.contains("visaFiguren"));
    EXPECT_TRUE(other.contains("figurensPosition"));
}

TEST(UserDefaults, ReadsBoolsWrittenByHandAndIgnoresOtherText) {
    TemporaryDirectory folder;
    // Keys under [General] are read by their bare names. "nej" is neither true nor false and reads
    // as no value.
    const auto file = folder.writeFile("Tamberlo.conf", "[General]\na=true\nb=false\nc=nej\n");
    const UserDefaults defaults(file);
    EXPECT_EQ(defaults.boolValue("a"), true);
    EXPECT_EQ(defaults.boolValue("b"), false);
    EXPECT_FALSE(defaults.boolValue("c").has_value());
    EXPECT_FALSE(defaults.boolValue("missing").has_value());
}
