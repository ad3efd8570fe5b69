// Tamberlo's entry point: "--help" and "--version" print and end; a developer option runs its
// one job and ends the process with status 0, or 1 when the job could not be done; anything
// else on the line is refused with status 2; otherwise the dictation program starts, if it has
// an X display and is not running already.

#include <iostream>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "tamberlo/core/CommandLine.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/SingleInstance.hpp"
#include "tamberlo/core/TestMode.hpp"
#include "tamberlo/ui/AppDelegate.hpp"
#include "tamberlo/ui/RenderModes.hpp"
#include "tamberlo/x11/X11Display.hpp"
#include "tamberlo/x11/X11Session.hpp"

int main(int argc, char** argv) {
    using tamberlo::CommandLine;
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto request = CommandLine::parse(arguments);
    switch (request.action) {
        case CommandLine::Action::help:
            std::cout << CommandLine::usage();
            return 0;
        case CommandLine::Action::version:
            std::cout << CommandLine::versionLine() << '\n';
            return 0;
        case CommandLine::Action::refused:
            std::cerr << request.refusal << "\n\n" << CommandLine::usage();
            return CommandLine::refusedStatus;
        case CommandLine::Action::developer:
            if (request.option->name == "--test")
                return tamberlo::TestMode::run(request.option->argument, std::cout, std::cerr)
                           ? 0
                           : CommandLine::failedStatus;
            return tamberlo::RenderModes::run(argc, argv, request.option->name, request.option->argument);
        case CommandLine::Action::start:
            break;
    }
    // The toolkit would abort with its own message; the program says what it needs instead.
    // (The developer modes above draw offscreen and need no display.)
    if (!tamberlo::X11Display::open("")) {
        std::cerr << tamberlo::X11Session::noDisplayLine(platform::Environment::get("DISPLAY")) << '\n';
        return 1;
    }
    // One program per user: a second start hands over to the running one and ends.
    const auto folder = tamberlo::SingleInstance::folder();
    auto instance = tamberlo::SingleInstance::acquire(folder);
    if (!instance) {
        const bool asked = !tamberlo::LentavoModel::isInstalled() && tamberlo::SingleInstance::requestSetup(folder);
        std::cerr << tamberlo::SingleInstance::alreadyRunningLine(asked) << '\n';
        return 0;
    }
    return tamberlo::AppDelegate::runAccessoryApplication(argc, argv, *instance);
}
