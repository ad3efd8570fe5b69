/*
 * Decides what one command line asks for and supplies the Swedish texts that answer it. parse
 * first marks which arguments are values, then refuses the first one it does not understand, and
 * after that settles on help, version, a refusal of several jobs, the single job or a plain start,
 * in that order. It leaves the job's details to find, which does its own search without those
 * marks. Nothing is kept between calls but the constant option list.
 */
#include "tamberlo/core/CommandLine.hpp"

#include <algorithm>

namespace tamberlo {

const std::vector<std::string>& CommandLine::developerOptions() {
    // The order matters to find, which takes the first of these that fits, not the first on the
    // line. A new option also needs its line in usage and, unless it takes a PNG file to write, a
    // case in valueName.
    static const std::vector<std::string> options = {"--test", "--ui-shots", "--icon", "--penguin-preview",
                                                     "--figure-preview"};
    return options;
}

std::optional<CommandLine::DeveloperOption> CommandLine::find(const std::vector<std::string>& arguments) {
    for (const auto& option : developerOptions()) {
        const auto at = std::find(arguments.begin(), arguments.end(), option);
        // The end test must come first, since at + 1 is not valid there. Only an option's first
        // occurrence is looked at.
        if (at == arguments.end() || at + 1 == arguments.end()) continue;
        const auto index = static_cast<std::size_t>(at - arguments.begin());
        return DeveloperOption{option, index, arguments[index + 1]};
    }
    return std::nullopt;
}

CommandLine::Request CommandLine::parse(const std::vector<std::string>& arguments) {
    const auto& options = developerOptions();
    const auto isDeveloperOption = [&](const std::string& argument) {
        return std::find(options.begin(), options.end(), argument) != options.end();
    };
    // Read left to right, a developer option's argument is a value, whatever it looks like.
    std::vector<bool> isValue(arguments.size(), false);
    // With "--icon --test a.wav", index 1 marks index 2 and the extra step skips it, so "--test"
    // does not claim "a.wav", which is refused below. An option in last place marks nothing.
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        if (!isDeveloperOption(arguments[i])) continue;
        isValue[i + 1] = true;
        ++i;
    }
    // Passes over values, so "--icon --help" names a file "--help" instead of asking for help.
    const auto standsAlone = [&](const char* name) {
        for (std::size_t i = 1; i < arguments.size(); ++i)
            if (!isValue[i] && arguments[i] == name) return true;
        return false;
    };
    // Everything on the line must be understood before anything runs, help included: a
    // developer job started on half a command line, or the program started instead of the
    // job, would do something the user did not ask for.
    std::vector<std::size_t> jobs;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (isValue[i]) continue;
        const std::string& argument = arguments[i];
        if (isDeveloperOption(argument)) {
            if (i + 1 < arguments.size()) {  // its value follows
                jobs.push_back(i);
                continue;
            }
            // Reached only by the last argument.
            return {Action::refused, std::nullopt,
                    "tamberlo: «" + argument + "» saknar sitt värde (" + valueName(argument) + ")"};
        }
        // Merely accepted here and answered after the loop, so that "--help" followed by an
        // unknown word is still refused.
        if (argument == "--help" || argument == "-h" || argument == "--version") continue;
        // A lone "-" or an empty argument is reported as unexpected, not as an unknown option.
        const bool option = argument.size() > 1 && argument[0] == '-';
        return {Action::refused, std::nullopt,
                (option ? "tamberlo: okänt alternativ «" : "tamberlo: oväntat argument «") + argument + "»"};
    }
    if (standsAlone("--help") || standsAlone("-h")) return {Action::help, std::nullopt, {}};
    if (standsAlone("--version")) return {Action::version, std::nullopt, {}};
    // One job at a time: of two, one would be done and the other dropped without a word.
    if (jobs.size() > 1) {
        // With three or more jobs the message names the first two.
        const std::string& first = arguments[jobs[0]];
        const std::string& second = arguments[jobs[1]];
        return {Action::refused, std::nullopt,
                first == second ? "tamberlo: «" + first + "» ges två gånger"
                                : "tamberlo: ett utvecklaralternativ åt gången, inte både «" + first + "» och «" + second + "»"};
    }
    // One option and its value are all that follows the program path now. For "--icon --test",
    // find passes over "--test", which has nothing after it, and returns "--icon" with "--test" as
    // its argument.
    if (auto option = find(arguments)) return {Action::developer, std::move(option), {}};
    // A default Request means Action::start.
    return {};
}

std::string CommandLine::valueName(const std::string& option) {
    return option == "--ui-shots" ? "en mapp" : option == "--test" ? "en ljudfil" : "en PNG-fil att skriva";
}

std::string CommandLine::usage() {
    return "Användning: tamberlo [ALTERNATIV]\n"
           "\n"
           "Utan alternativ startar Tamberlo: håll in höger Alt eller höger Ctrl, tala och släpp,\n"
           "så skrivs texten där du skriver.\n"
           "\n"
           "Alternativ:\n"
           "  -h, --help                 visa den här hjälpen och avsluta\n"
           "      --version              visa versionen och avsluta\n"
           "\n"
           "För utvecklare (gör sitt jobb och avslutar, utan att starta programmet):\n"
           "      --test FIL             skriv ut texten i ljudfilen FIL och hur lång tid det tog\n"
           "      --ui-shots MAPP        rita sex skärmbilder som PNG-filer i MAPP, som måste finnas\n"
           "      --icon FIL             rita programikonen (1024 × 1024 bildpunkter) som PNG\n"
           "      --penguin-preview FIL  rita pingvinens alla dräkter som PNG\n"
           "      --figure-preview FIL   rita den flytande pingvinen i fem lägen som PNG\n";
}

std::string CommandLine::versionLine() { return std::string("Tamberlo ") + TAMBERLO_VERSION; }

}  // namespace tamberlo
