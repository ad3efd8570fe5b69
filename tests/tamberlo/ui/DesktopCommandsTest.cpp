/*
 * Checks how DesktopCommands picks the command for each settings page and the word list, and how
 * failures come back as sentences. Most tests hand it a runner that records the arguments and
 * starts nothing; the last one calls DesktopCommands::start with real programs and waits for them
 * through the event loop.
 */
#include "tamberlo/ui/DesktopCommands.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/QtEventLoop.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

namespace tamberlo {
namespace {

using testsupport::TemporaryDirectory;
using Arguments = DesktopCommands::Arguments;
using Problem = std::optional<std::string>;

// A runner that records what it was asked to start and answers with `problem`.
struct RecordingRunner {
    std::vector<Arguments> runs;
    Problem problem;
    // The runner keeps a pointer to this object, which must therefore outlive the commands. The
    // problem is read at each run, so a test can change it between calls. The outcome is reported
    // before the runner returns, and no waiting is needed.
    DesktopCommands::Runner runner() {
        return [this](const Arguments& arguments, DesktopCommands::Outcome outcome) {
            runs.push_back(arguments);
            outcome(problem);
        };
    }
};

TEST(DesktopCommandsTest, TheSettingsFileLivesInTheConfigHome) {
    TemporaryDirectory config;
    testsupport::ScopedEnvironment environment({{"XDG_CONFIG_HOME", config.path().string()}});
    EXPECT_EQ(DesktopCommands::settingsFile(), config / "Tamberlo" / "Tamberlo.conf");
}

TEST(DesktopCommandsTest, WithoutSettingsTheDefaultsOpenThroughXdgOpen) {
    TemporaryDirectory config;
    RecordingRunner recorder;
    DesktopCommands commands(config / "Tamberlo.conf", recorder.runner());
    std::vector<Problem> outcomes;
    const auto record = [&outcomes](Problem problem) { outcomes.push_back(std::move(problem)); };
    commands.openMicrophoneSettings(record);
    commands.openAccessSettings(record);
    // The path holds a space and must still arrive as one argument.
    commands.openWordList("/home/a b/ordlista.txt", record);
    ASSERT_EQ(recorder.runs.size(), 3u);
    EXPECT_EQ(recorder.runs[0], (Arguments{"xdg-open", "settings://sound/input"}));
    EXPECT_EQ(recorder.runs[1], (Arguments{"xdg-open", "settings://universal-access"}));
    EXPECT_EQ(recorder.runs[2], (Arguments{"xdg-open", "/home/a b/ordlista.txt"}));
    EXPECT_EQ(outcomes, std::vector<Problem>(3, std::nullopt));
}

TEST(DesktopCommandsTest, ConfiguredCommandsAreArgumentVectorsAndTheirProblemsWholeSentences) {
    TemporaryDirectory config;
    // A comma separates arguments and the space after it is dropped, so the first entry becomes
    // "pavucontrol" and "--tab=4".
    const auto file = config.writeFile("Tamberlo.conf",
                                       "[Kommandon]\n"
                                       "mikrofon=pavucontrol, --tab=4\n"
                                       "hjalpmedel=\n"
                                       "ordlista=gedit\n");
    RecordingRunner recorder;
    recorder.problem = DesktopCommands::notStartedText("pavucontrol");
    DesktopCommands commands(file, recorder.runner());
    std::vector<Problem> outcomes;
    const auto record = [&outcomes](Problem problem) { outcomes.push_back(std::move(problem)); };
    commands.openMicrophoneSettings(record);
    recorder.problem = DesktopCommands::exitedText("xdg-open", 3);
    commands.openAccessSettings(record);
    // The recorder still answers with a problem here, yet only two outcomes are expected below.
    commands.openWordList("/tmp/ordlista.txt");  // nobody to tell
    ASSERT_EQ(recorder.runs.size(), 3u);
    EXPECT_EQ(recorder.runs[0], (Arguments{"pavucontrol", "--tab=4"}));
    EXPECT_EQ(recorder.runs[1], DesktopCommands::defaultAccessSettings()) << "an empty entry gives the default";
    EXPECT_EQ(recorder.runs[2], (Arguments{"gedit", "/tmp/ordlista.txt"}));
    // The runner supplies only the middle part; the opening words and the full stop are added
    // around it.
    EXPECT_EQ(outcomes, (std::vector<Problem>{"Ljudinställningarna öppnades inte: pavucontrol kunde inte startas.",
                                              "Inställningarna öppnades inte: xdg-open avslutades med felkod 3."}));
}

// Real programs: their end is awaited through the event loop, as the setup window awaits it.
TEST(DesktopCommandsTest, ProgramsRunWithoutAShellAndTheirFailuresAreReported) {
    TemporaryDirectory folder;
    // A shell would split this name or expand parts of it, so the file exists under it only if no
    // shell was involved.
    const auto target = folder / "a b; $(echo x) `id` *";
    const struct {
        Arguments arguments;
        Problem problem;
    } cases[] = {
        {{"touch", target.string()}, std::nullopt},
        {{"/nonexistent/program"}, "/nonexistent/program kunde inte startas"},
        {{"sh", "-c", "exit 3"}, "sh avslutades med felkod 3"},
        {{"sh", "-c", "kill -KILL $$"}, "sh avbröts"},
        {{}, "(inget program) kunde inte startas"},
    };
    for (const auto& c : cases) {
        // The outer optional tells whether the callback has come, the inner one whether there was
        // a problem. Success is thus an outer value that holds an empty inner one.
        std::optional<Problem> outcome;
        DesktopCommands::start(c.arguments, [&outcome](Problem problem) { outcome = std::move(problem); });
        ASSERT_TRUE(testsupport::spinUntil([&] { return outcome.has_value(); }, std::chrono::seconds(10)))
            << c.arguments.size();
        EXPECT_EQ(*outcome, c.problem);
    }
    EXPECT_TRUE(std::filesystem::exists(target)) << "the name reached touch as it stands";
}

}  // namespace
}  // namespace tamberlo
