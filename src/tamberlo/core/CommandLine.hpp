#pragma once
// The developer options of the command line: "--test", "--ui-shots", "--icon",
// "--penguin-preview" and "--figure-preview", each taking the argument after it.
//
// Options are looked for in that order, each over the whole argument list (the program path
// included), by whole, exact, case-sensitive argument. The first occurrence of an option counts;
// an option with nothing after it is ignored and the search goes on with the next option. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tamberlo {

class CommandLine {
public:
    struct DeveloperOption {
        std::string name;     // "--test", …
        std::size_t index;    // of the option in the argument list; its argument follows it
        std::string argument;
    };

    static const std::vector<std::string>& developerOptions();

    // The option to act on, or nullopt for the normal start.
    static std::optional<DeveloperOption> find(const std::vector<std::string>& arguments);
};

}  // namespace tamberlo
