/*
 * Opens settings pages and the word list by starting external programs, and reports how that went
 * through a callback. Each open method takes its command line from the settings file or a default,
 * and run() puts the fitting failure text in front of the problem before passing it on. start()
 * does the real launching with QProcess and needs a running event loop, as its report comes when
 * the program ends.
 */
#include "tamberlo/ui/DesktopCommands.hpp"

#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>


#include "platform/UserFolders.hpp"

namespace tamberlo {

const DesktopCommands::Arguments& DesktopCommands::defaultMicrophoneSettings() {
    static const Arguments arguments = {"xdg-open", "settings://sound/input"};
    return arguments;
}

const DesktopCommands::Arguments& DesktopCommands::defaultAccessSettings() {
    static const Arguments arguments = {"xdg-open", "settings://universal-access"};
    return arguments;
}

const DesktopCommands::Arguments& DesktopCommands::defaultWordListEditor() {
    static const Arguments arguments = {"xdg-open"};
    return arguments;
}

DesktopCommands::DesktopCommands(std::filesystem::path settingsFile, Runner runner)
    : settingsFile_(std::move(settingsFile)), runner_(std::move(runner)) {}

// The object may be a temporary: the callbacks made in run() and start() capture what they need
// and do not refer to it.
DesktopCommands DesktopCommands::system() { return DesktopCommands(settingsFile(), &DesktopCommands::start); }

std::filesystem::path DesktopCommands::settingsFile() {
    return platform::UserFolders::configHome() / "Tamberlo" / "Tamberlo.conf";
}

// The settings are opened at each call, so a changed file counts without a restart. A configured
// command replaces the default entirely; a missing key or an empty program name gives the
// fallback.
DesktopCommands::Arguments DesktopCommands::command(const char* key, const Arguments& fallback) const {
    const QSettings settings(QString::fromStdString(settingsFile_.string()), QSettings::IniFormat);
    // Commas separate the arguments and no shell is involved: editor,--wait gives a program and
    // one argument, while "editor --wait" would be taken as a single program name.
    const QStringList configured = settings.value(QString(group) + "/" + key).toStringList();
    Arguments arguments;
    for (const auto& argument : configured) arguments.push_back(argument.toStdString());
    if (arguments.empty() || arguments.front().empty()) return fallback;
    return arguments;
}

void DesktopCommands::openMicrophoneSettings(Outcome outcome) const {
    run(command(microphoneKey, defaultMicrophoneSettings()), microphoneFailed, std::move(outcome));
}

void DesktopCommands::openAccessSettings(Outcome outcome) const {
    run(command(accessKey, defaultAccessSettings()), accessFailed, std::move(outcome));
}

void DesktopCommands::openWordList(const std::filesystem::path& file, Outcome outcome) const {
    Arguments arguments = command(wordListKey, defaultWordListEditor());
    // The file goes last, after any configured arguments.
    arguments.push_back(file.string());
    run(arguments, wordListFailed, std::move(outcome));
}

void DesktopCommands::run(const Arguments& arguments, const char* failed, Outcome outcome) const {
    // The failure text is captured as a bare pointer, so it must be a string that outlives the
    // started program, such as a constant.
    runner_(arguments, [failed, outcome = std::move(outcome)](std::optional<std::string> problem) {
        if (!outcome) return;
        outcome(problem ? std::optional<std::string>(failed + *problem + ".") : std::nullopt);
    });
}

std::string DesktopCommands::notStartedText(const std::string& program) { return program + " kunde inte startas"; }

std::string DesktopCommands::exitedText(const std::string& program, int status) {
    return program + " avslutades med felkod " + std::to_string(status);
}

std::string DesktopCommands::crashedText(const std::string& program) { return program + " avbröts"; }

// Reports once per call: on an empty command before returning, on a failed start, or when the
// program has ended. Success therefore means exit status 0, which for an editor may come long
// after the start.
void DesktopCommands::start(const Arguments& arguments, Outcome outcome) {
    const auto report = [outcome = std::move(outcome)](std::optional<std::string> problem) {
        if (outcome) outcome(std::move(problem));
    };
    if (arguments.empty() || arguments.front().empty()) return report(notStartedText("(inget program)"));
    const std::string program = arguments.front();
    QStringList rest;
    for (std::size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);

    // The process object lives until its program has ended; it is deliberately never
    // destroyed earlier, as destroying it would end the program.
    auto* process = new QProcess;
    // The program's output goes to this program's own terminal instead of piling up unread in the
    // process object.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setProgram(QString::fromStdString(program));
    process->setArguments(rest);
    // Both handlers are connected before start(), so an early failure is not missed. A program
    // that fails to start emits no finished signal, while a crash emits both, which is why only
    // FailedToStart is reported here.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, program, report](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;  // a crash is reported when it has finished
        report(notStartedText(program));
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, program, report](int status, QProcess::ExitStatus exit) {
                         if (exit == QProcess::CrashExit) {
                             report(crashedText(program));
                         } else {
                             report(status == 0 ? std::nullopt : std::optional<std::string>(exitedText(program, status)));
                         }
                         // Deleted later, not at once, because the object is still emitting the
                         // signal being handled.
                         process->deleteLater();
                     });
    process->start();
}

}  // namespace tamberlo
