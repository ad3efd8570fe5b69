#pragma once
// What the command line asks of the program: help, the version, one developer option's job,
// or the dictation program itself; anything else is refused.
//
// The developer options are "--test", "--ui-shots", "--icon", "--penguin-preview" and
// "--figure-preview", each taking the argument after it, matched by whole, exact,
// case-sensitive argument. A developer option with nothing after it and any argument that is
// neither an option nor an option's value is refused, whatever else the line holds (help
// included), so that nothing starts on a line that was not understood. Otherwise "--help" (or
// "-h") and "--version" win over everything else on the line, unless they stand right after a
// developer option as its argument; and two developer options on one line (the same twice
// too) are refused, since only one job runs. Pure.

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

    enum class Action { start, help, version, developer, refused };

    struct Request {
        Action action = Action::start;
        std::optional<DeveloperOption> option;  // with Action::developer
        std::string refusal;                    // with Action::refused: the line that says why
    };

    static const std::vector<std::string>& developerOptions();

    // What `arguments` (the program path first) ask for.
    static Request parse(const std::vector<std::string>& arguments);

    // The developer option to act on, or nullopt for none: the options are looked for in the
    // order above, each over the whole argument list (the program path included), and the
    // first occurrence with an argument after it counts.
    static std::optional<DeveloperOption> find(const std::vector<std::string>& arguments);

    // What a developer option takes, in the words of a refusal: "en mapp", "en ljudfil", ….
    static std::string valueName(const std::string& option);

    // The options, in Swedish, for "--help" and after a refusal; ends with a line feed.
    static std::string usage();

    // "Tamberlo 0.1.0"
    static std::string versionLine();

    // Exit statuses besides 0: a developer job that could not be done, and a refused line.
    static constexpr int failedStatus = 1;
    static constexpr int refusedStatus = 2;
};

}  // namespace tamberlo
