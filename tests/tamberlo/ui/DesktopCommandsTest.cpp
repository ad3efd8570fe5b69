#include "tamberlo/ui/DesktopCommands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

namespace tamberlo {
namespace {

using testsupport::TemporaryDirectory;
using Arguments = DesktopCommands::Arguments;

TEST(DesktopCommandsTest, TheSettingsFileLivesInTheConfigHome) {
    TemporaryDirectory config;
    testsupport::ScopedEnvironment environment({{"XDG_CONFIG_HOME", config.path().string()}});
    EXPECT_EQ(DesktopCommands::settingsFile(), config / "Tamberlo" / "Tamberlo.conf");
}

TEST(DesktopCommandsTest, WithoutSettingsTheDefaultsOpenThroughXdgOpen) {
    TemporaryDirectory config;
    std::vector<Arguments> runs;
    DesktopCommands commands(config / "Tamberlo.conf", [&](const Arguments& arguments) {
        runs.push_back(arguments);
        return true;
    });
    EXPECT_TRUE(commands.openMicrophoneSettings());
    EXPECT_TRUE(commands.openAccessSettings());
    EXPECT_TRUE(commands.openWordList("/home/a b/ordlista.txt"));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (Arguments{"xdg-open", "settings://sound/input"}));
    EXPECT_EQ(runs[1], (Arguments{"xdg-open", "settings://universal-access"}));
    EXPECT_EQ(runs[2], (Arguments{"xdg-open", "/home/a b/ordlista.txt"}));
}

TEST(DesktopCommandsTest, ConfiguredCommandsAreArgumentVectors) {
    TemporaryDirectory config;
    const auto file = config.writeFile("Tamberlo.conf",
                                       "[Kommandon]\n"
                                       "mikrofon=pavucontrol, --tab=4\n"
                                       "hjalpmedel=\n"
                                       "ordlista=gedit\n");
    std::vector<Arguments> runs;
    DesktopCommands commands(file, [&](const Arguments& arguments) {
        runs.push_back(arguments);
        return false;
    });
    EXPECT_FALSE(commands.openMicrophoneSettings());
    commands.openAccessSettings();
    commands.openWordList("/tmp/ordlista.txt");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (Arguments{"pavucontrol", "--tab=4"}));
    EXPECT_EQ(runs[1], DesktopCommands::defaultAccessSettings()) << "an empty entry gives the default";
    EXPECT_EQ(runs[2], (Arguments{"gedit", "/tmp/ordlista.txt"}));
}

TEST(DesktopCommandsTest, ArgumentsReachTheProgramAsTheyStandWithoutAShell) {
    TemporaryDirectory folder;
    const auto target = folder / "a b; $(echo x) `id` *";
    ASSERT_TRUE(DesktopCommands::startDetached({"touch", target.string()}));
    // A detached child cannot be waited for; its file is looked for until it appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(target) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(DesktopCommands::startDetached({"/nonexistent/program"}));
    EXPECT_FALSE(DesktopCommands::startDetached({}));
}

}  // namespace
}  // namespace tamberlo
