/*
 * Manages a desktop entry file whose presence and keys decide whether a program starts at login.
 * Registering builds the entry's text, with the program path escaped for its Exec line, and puts
 * it in place through AtomicFile; unregistering deletes the file. The state is not cached: asking
 * for it parses the file again, so edits by other programs count.
 */
#include "tamberlo/core/LoginItem.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/UserFolders.hpp"
#include "tamberlo/core/AtomicFile.hpp"

namespace tamberlo {
namespace fs = std::filesystem;
namespace {

// Carriage return is in the set so that files with CRLF line ends parse too; getline has already
// taken the line feed. Text of blanks alone gives an empty string.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

LoginItem::LoginItem(fs::path entryFile, fs::path program)
    : entryFile_(std::move(entryFile)), program_(std::move(program)) {}

fs::path LoginItem::defaultEntryFile() { return platform::UserFolders::configHome() / "autostart" / fileName; }

LoginItem LoginItem::forThisProgram() {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    // Without the link, the bare name leaves finding the program to the session's search path.
    if (error) program = "tamberlo";
    return LoginItem(defaultEntryFile(), program);
}

// Looks for a reason to say no: the first key that switches the entry off decides, and a readable
// file with neither key counts as enabled.
bool LoginItem::isEnabled() const {
    std::ifstream in(entryFile_);
    if (!in) return false;
    // Only the main group counts; keys of actions and other groups are not the entry's state.
    bool inMainGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        if (text[0] == '[') {
            inMainGroup = text == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        // Splits at the first equals sign and trims both halves, so "Hidden = true" is read like
        // "Hidden=true".
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(text).substr(0, equals));
        const std::string value = trimmed(std::string_view(text).substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

bool LoginItem::registerItem() const {
    std::error_code error;
    fs::create_directories(entryFile_.parent_path(), error);
    if (error) return false;
    const std::string text = entryText(program_);
    if (!AtomicFile::write(entryFile_, text)) return false;
    // The entry is not secret; session managers and settings panels read it as any other.
    fs::permissions(entryFile_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read,
                    error);
    // The outcome of the permission change is not looked at, since the entry is already written by
    // then.
    return true;
}

// Removing a file that is not there is no error for fs::remove, so calling this twice still gives
// true.
bool LoginItem::unregister() const {
    std::error_code error;
    fs::remove(entryFile_, error);
    return !fs::exists(entryFile_, error);
}

// Escapes in two passes that must stay in this order, because readers undo them in reverse: first
// the string value, then the quoting. For example, /opt/a$b becomes "/opt/a\$b" with its quotes,
// and the second pass doubles the backslash to give "/opt/a\\$b". A backslash in the path ends up
// as four.
std::string LoginItem::execArgument(std::string_view argument) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    // An empty argument is quoted as well, or it would vanish from the command line.
    const bool needsQuotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    if (needsQuotes) quoted += '"';
    for (const char c : argument) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        if (c == '%') quoted += '%';  // a lone % would start a field code
        quoted += c;
    }
    if (needsQuotes) quoted += '"';
    // The Exec line is first read as a string value, where a backslash escapes.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::string LoginItem::entryText(const fs::path& program) {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Tamberlo\n"
         << "Comment=Svensk diktering, helt lokalt\n"
         << "Exec=" << execArgument(program.string()) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

}  // namespace tamberlo
