/*
 * Starts Xvfb as a child process and learns its display through a pipe: the server gets the write
 * end, picks a display and writes the number back. The constructor blocks until the whole line is
 * in, the pipe ends or the time is up, and it throws on failure, so a constructed object has a
 * display name such as ":99".
 */
#include "support/XvfbServer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

XvfbServer::XvfbServer(std::chrono::milliseconds timeout) {
    if (!programAvailable("Xvfb")) throw std::runtime_error("XvfbServer: Xvfb is not installed");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("XvfbServer: pipe failed");
    try {
        process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            .arguments = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                          "-ac", "-screen", "0", "1024x768x24"},
            .environment = {},
            .inheritedFds = {fds[1]},
            .captureOutput = false,
        });
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // While this copy of the write end stayed open, the read end would see no end of file when the
    // server exits early.
    close(fds[1]);

    // The server writes its display number and a newline once it accepts connections.
    std::string number;
    // One deadline covers all rounds, so a number arriving in pieces cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd descriptor{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[32];
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) number.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        process_.reset();
        throw std::runtime_error("XvfbServer: Xvfb did not report a display");
    }
    number.erase(number.find('\n'));
    displayName_ = ":" + number;
}

XvfbServer::~XvfbServer() = default;

}  // namespace testsupport
