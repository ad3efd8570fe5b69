#include "tamberlo/core/CommandLine.hpp"

#include <algorithm>

namespace tamberlo {

const std::vector<std::string>& CommandLine::developerOptions() {
    static const std::vector<std::string> options = {"--test", "--ui-shots", "--icon", "--penguin-preview",
                                                     "--figure-preview"};
    return options;
}

std::optional<CommandLine::DeveloperOption> CommandLine::find(const std::vector<std::string>& arguments) {
    for (const auto& option : developerOptions()) {
        const auto at = std::find(arguments.begin(), arguments.end(), option);
        if (at == arguments.end() || at + 1 == arguments.end()) continue;
        const auto index = static_cast<std::size_t>(at - arguments.begin());
        return DeveloperOption{option, index, arguments[index + 1]};
    }
    return std::nullopt;
}

}  // namespace tamberlo
