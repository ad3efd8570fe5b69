/*
 * Startup is decided by a file lock, and a datagram socket beside it carries requests to the
 * lock's holder. acquire() checks the folder, takes the lock and only then replaces the socket, so
 * a start that loses the race leaves the holder's socket alone. The loser can call requestSetup(),
 * whose message waits in the socket until listen() or processRequests() reads it. A descriptor of
 * -1 means that part is absent, and the methods then do without it.
 */
#include "tamberlo/core/SingleInstance.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/Environment.hpp"


namespace tamberlo {

namespace {

// The socket's address, or nullopt when the path does not fit one.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero needs a byte too, so a text exactly as long as sun_path is refused.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

}  // namespace

std::filesystem::path SingleInstance::folder() {
    return folder(::getuid(), platform::Environment::get("DISPLAY").value_or(""));
}

std::filesystem::path SingleInstance::folder(unsigned uid, const std::string& displayName,
                                             const std::filesystem::path& runRoot) {
    // ":0", ":0.0" and "unix:0" are one display; its screen does not matter.
    const auto colon = displayName.rfind(':');
    // Splitting at the last colon keeps a host that itself contains colons whole. "localhost:10.0"
    // gives host "localhost" and number "10", hence "localhost_10"; ":0.0" gives just "0".
    std::string host = colon == std::string::npos ? std::string() : displayName.substr(0, colon);
    if (host == "unix") host.clear();
    std::string number = colon == std::string::npos ? displayName : displayName.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    std::string display = host.empty() ? number : host + "_" + number;
    // A slash must not survive, or the name would become several folders: "/tmp/x:0" ends as
    // "_tmp_x_0". The cast is needed because isalnum is undefined for negative char values.
    for (char& c : display)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';

    const auto runtime = runRoot / std::to_string(uid);
    struct stat info {};
    if (::stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid)
        return runtime / ("tamberlo-" + display);
    return std::filesystem::path("/tmp") / ("tamberlo-" + std::to_string(uid) + "-" + display);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& folder) {
    std::error_code ignored;
    if (!std::filesystem::exists(folder, ignored)) {
        // Errors are ignored here because the lstat check below decides whether the folder can be
        // used. An existing folder keeps its mode.
        std::filesystem::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0700);
    }
    // In a shared folder such as /tmp, a folder of that name made by someone else is not ours.
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test. Modes 0700 and 0755 pass; 0775 does not.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unique_ptr<SingleInstance>(new SingleInstance(-1, -1));
    // The lock belongs to the open file, so a child program that inherited the descriptor would
    // keep it held after this process ends; O_CLOEXEC prevents that.
    const int lockFd = ::open((folder / lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return std::unique_ptr<SingleInstance>(new SingleInstance(-1, -1));
    int locked = 0;
    do {
        locked = ::flock(lockFd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // errno is read before close(), which may overwrite it. Only EWOULDBLOCK means another
        // holder.
        const bool taken = errno == EWOULDBLOCK;
        ::close(lockFd);
        if (taken) return nullptr;
        return std::unique_ptr<SingleInstance>(new SingleInstance(-1, -1));
    }
    // Ours while the lock is: a socket a crashed run left behind is replaced.
    const auto path = folder / socketFileName;
    int socketFd = -1;
    // If the socket cannot be made, the lock is still kept and only setup requests are lost.
    if (const auto address = socketAddress(path)) {
        ::unlink(path.c_str());
        // Non-blocking mode is what ends the loop in processRequests(): with nothing waiting, recv
        // fails instead of stalling the event loop.
        socketFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (socketFd >= 0 && ::bind(socketFd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            ::close(socketFd);
            socketFd = -1;
        }
    }
    auto instance = std::unique_ptr<SingleInstance>(new SingleInstance(lockFd, socketFd));
    if (socketFd >= 0) instance->socketPath_ = path;
    return instance;
}

SingleInstance::SingleInstance(int lockFd, int socketFd) : lockFd_(lockFd), socketFd_(socketFd) {}

SingleInstance::~SingleInstance() {
    // The notifier watches the descriptor, so it goes before the descriptor is closed.
    notifier_.reset();
    // The socket file is removed while the lock is still held. After the release a new start could
    // have bound its own socket at this path, and the unlink would delete that one.
    if (socketFd_ >= 0) {
        ::close(socketFd_);
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);  // closing the file ends the lock
}

void SingleInstance::listen(std::function<void()> showSetup) {
    showSetup_ = std::move(showSetup);
    if (socketFd_ < 0 || !QCoreApplication::instance()) return;
    notifier_ = std::make_unique<QSocketNotifier>(socketFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { processRequests(); });
    processRequests();
}

void SingleInstance::processRequests() {
    if (socketFd_ < 0) return;
    char buffer[64];
    for (;;) {
        // Each call reads one datagram. One longer than the buffer is cut to 64 bytes and so
        // cannot match the 16-byte request.
        const ssize_t length = ::recv(socketFd_, buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == EINTR) continue;
            return;  // nothing more waiting
        }
        // Datagrams are consumed even without a handler, so calling this before listen() discards
        // the requests that were waiting.
        if (std::string_view(buffer, static_cast<std::size_t>(length)) == showSetupRequest && showSetup_) showSetup_();
    }
}

bool SingleInstance::requestSetup(const std::filesystem::path& folder) {
    const auto address = socketAddress(folder / socketFileName);
    if (!address) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const std::size_t length = std::strlen(showSetupRequest);
    // Success means the message was queued at the other program's socket, not that its window is
    // showing.
    const bool sent = ::sendto(fd, showSetupRequest, length, 0, reinterpret_cast<const sockaddr*>(&*address),
                               sizeof *address) == static_cast<ssize_t>(length);
    ::close(fd);
    return sent;
}

std::string SingleInstance::alreadyRunningLine(bool setupRequested) {
    return setupRequested ? "Tamberlo körs redan – dess inställningsfönster visas nu."
                          : "Tamberlo körs redan.";
}

}  // namespace tamberlo
