/*
 * Checks the command line with tables of argument lists, the program name first as in argv. One
 * test covers find, which picks out a developer option that has a value; two cover parse, which
 * turns the whole line into an action or a refusal with its exact Swedish text. The two can differ
 * on the same line: find passes over what it cannot use, while parse refuses it.
 */
#include "tamberlo/core/CommandLine.hpp"

#include <gtest/gtest.h>

using tamberlo::CommandLine;

TEST(CommandLine, FindsTheFirstOptionThatHasAnArgumentInTheFixedOrder) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The search goes by the options' own order, not the line's: --test comes before --icon even
    // when --icon is written first. An option in last place has no value and is passed over, which
    // is why --icon wins in the third case. Spelling and case must match exactly, and a value
    // joined with = does not count.
    const std::vector<Case> cases = {
        {{"tamberlo"}, std::nullopt},
        {{"tamberlo", "--test"}, std::nullopt},
        {{"tamberlo", "--icon", "out.png", "--test"}, std::pair{"--icon", "out.png"}},
        {{"tamberlo", "--test", "a.wav", "--icon", "out.png"}, std::pair{"--test", "a.wav"}},
        {{"tamberlo", "--icon", "out.png", "--test", "a.wav"}, std::pair{"--test", "a.wav"}},
        {{"tamberlo", "--test", "a.wav", "--test", "b.wav"}, std::pair{"--test", "a.wav"}},
        {{"tamberlo", "--figure-preview", "f.png", "--ui-shots", "dir"}, std::pair{"--ui-shots", "dir"}},
        {{"tamberlo", "--penguin-preview", "p.png"}, std::pair{"--penguin-preview", "p.png"}},
        {{"tamberlo", "--TEST", "a.wav", "-t", "b.wav", "--test=c.wav"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = CommandLine::find(c.arguments);
        // Asserts before the results are unwrapped, since reading an empty optional below would be
        // undefined.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.arguments.size();
        if (!found) continue;
        EXPECT_EQ(found->name, c.expected->first);
        EXPECT_EQ(found->argument, c.expected->second);
        // The index counts from the program name: for --icon out.png --test a.wav it is 3.
        EXPECT_EQ(c.arguments[found->index], found->name);
    }
}

TEST(CommandLine, HelpAndVersionWinUnlessTheyAreAnOptionsArgument) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> arguments;
        Action expected;
    };
    // A word taken as an option's value is no longer an option itself. In --icon -h --version the
    // -h is the file to write, so --version decides. Help beats version even when it comes second.
    const std::vector<Case> cases = {
        {{"tamberlo"}, Action::start},
        {{"tamberlo", "--help"}, Action::help},
        {{"tamberlo", "-h"}, Action::help},
        {{"tamberlo", "--version"}, Action::version},
        {{"tamberlo", "--version", "--help"}, Action::help},
        {{"tamberlo", "--test", "a.wav", "--help"}, Action::help},
        {{"tamberlo", "--test", "--help"}, Action::developer},  // a file named "--help"
        {{"tamberlo", "--icon", "-h", "--version"}, Action::version},
        {{"tamberlo", "--test", "--help"}, Action::developer},
        {{"tamberlo", "--help", "--test", "a.wav", "--icon", "out.png"}, Action::help},
        {{"tamberlo", "--test", "a.wav", "--icon", "out.png"}, Action::refused},  // one job at a time
        {{"tamberlo", "--test"}, Action::refused},  // nothing to act on
        {{"tamberlo", "--help", "--bogus"}, Action::refused},  // help wins only on a line it understands
        {{"tamberlo", "--version", "--test"}, Action::refused},
        {{"tamberlo", "--icon", "out.png", "--test"}, Action::refused},
        {{"tamberlo", "--test", "a.wav", "--okänt"}, Action::refused},
    };
    for (const auto& c : cases) {
        const auto request = CommandLine::parse(c.arguments);
        EXPECT_EQ(request.action, c.expected) << c.arguments.back();
        // An option is handed over only together with the developer action; a refused line carries
        // none, even when its first job was complete.
        EXPECT_EQ(request.option.has_value(), c.expected == Action::developer);
    }
}

TEST(CommandLine, AnythingElseIsRefusedWithTheArgumentNamed) {
    // The texts are compared whole, so a change of wording has to be made here too. A word that
    // starts with a dash is an unknown option; a lone dash or a plain word is an unexpected
    // argument. In -platform xcb both words are wrong, and the first is the one named.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"tamberlo", "--hjälp"}, "tamberlo: okänt alternativ «--hjälp»"},
        {{"tamberlo", "--TEST", "a.wav"}, "tamberlo: okänt alternativ «--TEST»"},
        {{"tamberlo", "--test=a.wav"}, "tamberlo: okänt alternativ «--test=a.wav»"},
        {{"tamberlo", "-platform", "xcb"}, "tamberlo: okänt alternativ «-platform»"},
        {{"tamberlo", "ljud.wav"}, "tamberlo: oväntat argument «ljud.wav»"},
        {{"tamberlo", "-"}, "tamberlo: oväntat argument «-»"},
        // A developer option without its value starts nothing, alone or after another.
        {{"tamberlo", "--test"}, "tamberlo: «--test» saknar sitt värde (en ljudfil)"},
        {{"tamberlo", "--ui-shots"}, "tamberlo: «--ui-shots» saknar sitt värde (en mapp)"},
        {{"tamberlo", "--icon"}, "tamberlo: «--icon» saknar sitt värde (en PNG-fil att skriva)"},
        {{"tamberlo", "--penguin-preview"}, "tamberlo: «--penguin-preview» saknar sitt värde (en PNG-fil att skriva)"},
        {{"tamberlo", "--icon", "out.png", "--test"}, "tamberlo: «--test» saknar sitt värde (en ljudfil)"},
        // Nothing unknown is passed over beside a developer option's job.
        {{"tamberlo", "--test", "tone.wav", "--bogus"}, "tamberlo: okänt alternativ «--bogus»"},
        {{"tamberlo", "--icon", "FIL", "--storlek", "512"}, "tamberlo: okänt alternativ «--storlek»"},
        {{"tamberlo", "--test", "a.wav", "b.wav"}, "tamberlo: oväntat argument «b.wav»"},
        {{"tamberlo", "--help", "--bogus"}, "tamberlo: okänt alternativ «--bogus»"},
        {{"tamberlo", "-h", "ljud.wav"}, "tamberlo: oväntat argument «ljud.wav»"},
        // Two developer jobs on one line: one would be dropped without a word.
        {{"tamberlo", "--icon", "A", "--test", "f.wav"}, "tamberlo: ett utvecklaralternativ åt gången, inte både «--icon» och «--test»"},
        {{"tamberlo", "--ui-shots", "D", "--icon", "C"}, "tamberlo: ett utvecklaralternativ åt gången, inte både «--ui-shots» och «--icon»"},
        {{"tamberlo", "--icon", "A", "--icon", "B"}, "tamberlo: «--icon» ges två gånger"},
    };
    for (const auto& [arguments, refusal] : cases) {
        const auto request = CommandLine::parse(arguments);
        EXPECT_EQ(request.action, CommandLine::Action::refused) << refusal;
        EXPECT_EQ(request.refusal, refusal);
    }
}

TEST(CommandLine, UsageNamesEveryOption) {
    const std::string usage = CommandLine::usage();
    // Only the presence of each entry is checked, not its place or description.
    for (const char* option : {"-h, --help", "--version", "--test FIL", "--ui-shots MAPP", "--icon FIL",
                               "--penguin-preview FIL", "--figure-preview FIL"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_EQ(usage.back(), '\n');
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(CommandLine::versionLine().rfind("Tamberlo ", 0), 0U);
}
