// Tamberlo's entry point: a developer option runs its one job and ends the process with status
// 0, also after a failure; otherwise the dictation program starts.

#include <iostream>
#include <string>
#include <vector>

#include "tamberlo/core/CommandLine.hpp"
#include "tamberlo/core/TestMode.hpp"
#include "tamberlo/ui/AppDelegate.hpp"
#include "tamberlo/ui/RenderModes.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto option = tamberlo::CommandLine::find(arguments)) {
        if (option->name == "--test") {
            tamberlo::TestMode::run(option->argument, std::cout);
            return 0;
        }
        return tamberlo::RenderModes::run(argc, argv, option->name, option->argument);
    }
    return tamberlo::AppDelegate::runAccessoryApplication(argc, argv);
}
