/*
 * Reads and writes single settings through a short-lived QSettings object, opened for one call on
 * the stored path. Readers turn a value of an unexpected type into nullopt, while writers set or
 * remove the key and then sync. No settings object is kept between calls.
 */
#include "tamberlo/core/UserDefaults.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <utility>

#include "tamberlo/core/SupportFolders.hpp"

namespace tamberlo {

namespace {

QSettings open(const std::filesystem::path& file) {
    // QSettings cannot be copied or moved, so it must be returned as an unnamed temporary.
    return QSettings(QString::fromStdString(file.string()), QSettings::IniFormat);
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

UserDefaults UserDefaults::standard() {
    return UserDefaults(SupportFolders::settings() / fileName);
}

bool UserDefaults::contains(const std::string& key) const {
    return open(file_).contains(QString::fromStdString(key));
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    const QVariant value = open(file_).value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    // The file keeps no types: a Bool comes back as its text.
    const QString text = value.typeId() == QMetaType::QString ? value.toString() : QString();
    // The match is exact: TRUE or 1 gives nullopt although contains() is true.
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    const QVariant value = open(file_).value(QString::fromStdString(key));
    // Qt reads an unquoted INI value with commas as a string list, which ends here as nullopt.
    if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

void UserDefaults::set(const std::string& key, bool value) const {
    auto settings = open(file_);
    settings.setValue(QString::fromStdString(key), value);
    settings.sync();
}

void UserDefaults::set(const std::string& key, const std::string& value) const {
    auto settings = open(file_);
    settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    settings.sync();
}

void UserDefaults::remove(const std::string& key) const {
    auto settings = open(file_);
    // QSettings also removes the keys below this one, such as a/b for a.
    settings.remove(QString::fromStdString(key));
    settings.sync();
}

}  // namespace tamberlo
