// Tamberlo's entry point: a developer option runs its one job and ends the process with status
// 0, also after a failure; otherwise the dictation program starts, if it has an X display and
// is not running already.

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
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto option = tamberlo::CommandLine::find(arguments)) {
        if (option->name == "--test") {
            tamberlo::TestMode::run(option->argument, std::cout);
            return 0;
        }
        return tamberlo::RenderModes::run(argc, argv, option->name, option->argument);
    }
    // The toolkit would abort with its own message; the program says what it needs instead.
    // (The developer modes above draw offscreen and need no display.)
    if (!tamberlo::X11Display::open("")) {
        std::cerr << tamberlo::X11Session::noDisplayLine(platform::Environment::get("DISPLAY")) << '\n';
        return 1;
    }
    // One program per session: a second start hands over to the running one and ends.
    const auto folder = tamberlo::SingleInstance::folder();
    auto instance = tamberlo::SingleInstance::acquire(folder);
    if (!instance) {
        const bool asked = !tamberlo::LentavoModel::isInstalled() && tamberlo::SingleInstance::requestSetup(folder);
        std::cerr << tamberlo::SingleInstance::alreadyRunningLine(asked) << '\n';
        return 0;
    }
    return tamberlo::AppDelegate::runAccessoryApplication(argc, argv, *instance);
}
