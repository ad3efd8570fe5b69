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

DesktopCommands DesktopCommands::system() { return DesktopCommands(settingsFile(), &DesktopCommands::startDetached); }

std::filesystem::path DesktopCommands::settingsFile() {
    return platform::UserFolders::configHome() / "Tamberlo" / "Tamberlo.conf";
}

DesktopCommands::Arguments DesktopCommands::command(const char* key, const Arguments& fallback) const {
    const QSettings settings(QString::fromStdString(settingsFile_.string()), QSettings::IniFormat);
    const QStringList configured = settings.value(QString(group) + "/" + key).toStringList();
    Arguments arguments;
    for (const auto& argument : configured) arguments.push_back(argument.toStdString());
    if (arguments.empty() || arguments.front().empty()) return fallback;
    return arguments;
}

bool DesktopCommands::openMicrophoneSettings() const {
    return runner_(command(microphoneKey, defaultMicrophoneSettings()));
}

bool DesktopCommands::openAccessSettings() const { return runner_(command(accessKey, defaultAccessSettings())); }

bool DesktopCommands::openWordList(const std::filesystem::path& file) const {
    Arguments arguments = command(wordListKey, defaultWordListEditor());
    arguments.push_back(file.string());
    return runner_(arguments);
}

bool DesktopCommands::startDetached(const Arguments& arguments) {
    if (arguments.empty()) return false;
    QStringList rest;
    for (std::size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
    return QProcess::startDetached(QString::fromStdString(arguments.front()), rest);
}

}  // namespace tamberlo
