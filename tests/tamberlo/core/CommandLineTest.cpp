#include "tamberlo/core/CommandLine.hpp"

#include <gtest/gtest.h>

using tamberlo::CommandLine;

TEST(CommandLine, FindsTheFirstOptionThatHasAnArgumentInTheFixedOrder) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::pair<std::string, std::string>> expected;
    };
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
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.arguments.size();
        if (!found) continue;
        EXPECT_EQ(found->name, c.expected->first);
        EXPECT_EQ(found->argument, c.expected->second);
        EXPECT_EQ(c.arguments[found->index], found->name);
    }
}
