/*
 * Checks the autostart entry that starts the program at login: where it lies, how it is switched
 * on and off, and how the program path is written into it. The state is kept in the desktop file
 * itself, so the tests write or read that file directly and compare it with what isEnabled()
 * answers.
 */
#include "tamberlo/core/LoginItem.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

using tamberlo::LoginItem;
using testsupport::readFile;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

TEST(LoginItem, TheEntryLivesInTheAutostartFolderOfTheConfigHome) {
    TemporaryDirectory config;
    // HOME leads nowhere, so the expected path can only come from XDG_CONFIG_HOME.
    ScopedEnvironment environment({{"XDG_CONFIG_HOME", config.path().string()}, {"HOME", "/nonexistent"}});
    EXPECT_EQ(LoginItem::defaultEntryFile(), config / "autostart" / "tamberlo.desktop");
    EXPECT_EQ(LoginItem::forThisProgram().entryFile(), config / "autostart" / "tamberlo.desktop");
}

TEST(LoginItem, RegisteringAndUnregisteringTogglesTheEntry) {
    TemporaryDirectory config;
    const LoginItem login(config / "autostart" / "tamberlo.desktop", "/opt/tamberlo/bin/tamberlo");
    EXPECT_FALSE(login.isEnabled());

    // The autostart folder does not exist yet, so registering has to make it as well.
    ASSERT_TRUE(login.registerItem());
    EXPECT_TRUE(login.isEnabled());
    const std::string text = readFile(login.entryFile());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    // The line breaks on both sides make this match a whole line, not part of a longer one.
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/opt/tamberlo/bin/tamberlo\n"), std::string::npos);

    ASSERT_TRUE(login.unregister());
    EXPECT_FALSE(login.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(login.entryFile()));
    EXPECT_TRUE(login.unregister()) << "removing an absent entry is no failure";
}

TEST(LoginItem, AnEntrySwitchedOffElsewhereCountsAsOffAndRegisteringSwitchesItOn) {
    struct Case {
        std::string content;
        bool enabled;
    };
    // Hidden=true and the GNOME key set to false both switch the entry off. Hidden in a later
    // group is ignored, so the fourth case stays on, while the fifth shows that a leading comment
    // and spaces around key and value do not matter.
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nType=Application\nExec=tamberlo\n", true},
        {"[Desktop Entry]\nExec=tamberlo\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=tamberlo\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=tamberlo\n\n[Desktop Action x]\nHidden=true\n", true},
        {"# comment\n[Desktop Entry]\n  Hidden = true \n", false},
    };
    for (const auto& c : cases) {
        TemporaryDirectory config;
        const auto file = config.writeFile("autostart/tamberlo.desktop", c.content);
        const LoginItem login(file, "/usr/bin/tamberlo");
        EXPECT_EQ(login.isEnabled(), c.enabled) << c.content;
        if (!c.enabled) {
            ASSERT_TRUE(login.registerItem());
            EXPECT_TRUE(login.isEnabled());
        }
    }
}

TEST(LoginItem, ProgramPathsAreQuotedAndEscapedForTheExecLine) {
    // Two layers of escaping apply. A quoted argument gets a backslash before $, " and \, and the
    // desktop file's string rules then double each backslash. So a\b becomes a\\b and finally
    // a\\\\b in the file. A percent sign is doubled without quotes, since a single one starts a
    // field code.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/tamberlo", "/usr/bin/tamberlo"},
        {"/home/a b/tamberlo", "\"/home/a b/tamberlo\""},
        {"/home/100%/tamberlo", "/home/100%%/tamberlo"},
        {"/x/$HOME/t", "\"/x/\\\\$HOME/t\""},
        {"/x/a\"b", "\"/x/a\\\\\"b\""},
        {"/x/a\\b", "\"/x/a\\\\\\\\b\""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(LoginItem::execArgument(path), expected) << path;
}

TEST(LoginItem, RegisteringFailsWhenTheFolderCannotBeMade) {
    TemporaryDirectory config;
    // A file holds the folder's name, so the folder cannot be made. The failure comes back as
    // false, not as an exception.
    const auto blocker = config.writeFile("autostart", "a file where the folder should be");
    const LoginItem login(blocker / "tamberlo.desktop", "/usr/bin/tamberlo");
    EXPECT_FALSE(login.registerItem());
    EXPECT_FALSE(login.isEnabled());
}
