/*
 * Runs a program as a child of the test, reads its output by line and ends it. The constructor
 * prepares everything in the parent, forks and executes; afterwards pid_ names the child and
 * outFd_ is the reading end of its output, or -1. readLine, running, wait and stop share that
 * state. Whichever of the last three collects the exit status sets reaped_, and from then on the
 * pid is not used again, because the system may give it to another process.
 */
#include "support/ChildProcess.hpp"

#include "platform/Environment.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries whose name is overridden are left out, so that no name appears twice with two
// values. An override with an empty value leaves the variable set but empty; it does not remove
// it.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = std::string(text.substr(0, text.find('=')));
        if (!overrides.contains(name)) result.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
    return result;
}

// Builds the null-terminated array that exec expects. The pointers refer into `strings`, which
// must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
    if (options.arguments.empty()) throw std::runtime_error("ChildProcess: no program given");
    int outPipe[2] = {-1, -1};
    if (options.captureOutput && pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("ChildProcess: pipe failed");

    // The argument and environment arrays are built before the fork because allocating memory in
    // the child could block on a lock held by another thread.
    auto arguments = options.arguments;
    auto argv = pointers(arguments);
    auto environment = mergedEnvironment(options.environment);
    auto envp = pointers(environment);
    pid_t parent = getpid();
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec: the test process may have threads.
        setpgid(0, 0);  // its own group, so that a stop reaches what it starts itself
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // no orphaned servers when a test program crashes
        // Closes a gap: if the parent died before prctl took effect, no signal would come, but the
        // parent pid has already changed.
        if (getppid() != parent) _exit(127);
        dup2(nullFd, 0);
        dup2(options.captureOutput ? outPipe[1] : nullFd, 1);
        if (options.captureOutput && options.captureErrors) dup2(outPipe[1], 2);
        // Descriptors marked close-on-exec vanish at exec; clearing the flag keeps the listed ones
        // open under the same numbers.
        for (int fd : options.inheritedFds) fcntl(fd, F_SETFD, 0);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when exec fails. The caller sees no exception for a missing program, just a
        // child that exits with 127.
        _exit(127);
    }
    // Saved at once, since the close calls below may overwrite errno.
    int forkError = errno;
    close(nullFd);
    // The parent must give up its writing end, or reading would not reach end of file after the
    // child exits.
    if (options.captureOutput) close(outPipe[1]);
    if (child < 0) {
        if (options.captureOutput) close(outPipe[0]);
        throw std::runtime_error("ChildProcess: cannot start " + options.arguments[0] + ": " + std::strerror(forkError));
    }
    pid_ = child;
    outFd_ = options.captureOutput ? outPipe[0] : -1;
}

ChildProcess::~ChildProcess() {
    stop();
    if (outFd_ >= 0) close(outFd_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout,
                                                  const std::function<void()>& whileWaiting) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered text comes first, so lines already received are returned even with a zero
        // timeout or after the pipe has closed. From "ab\ncd" the call returns "ab" and keeps "cd"
        // for later.
        if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
            auto line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (outFd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Short slices when the caller has an event loop to serve.
        int slice = whileWaiting ? 10 : static_cast<int>(left.count());
        pollfd descriptor{outFd_, POLLIN, 0};
        int ready = poll(&descriptor, 1, std::min<int>(slice, static_cast<int>(left.count())));
        if (ready > 0) {
            char chunk[4096];
            ssize_t n = read(outFd_, chunk, sizeof chunk);
            if (n > 0) {
                buffered_.append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(outFd_);
                outFd_ = -1;
            }
        }
        if (whileWaiting) whileWaiting();
    }
}

bool ChildProcess::running() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // A child ended by a signal has no exit code and is reported as -1.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    auto deadline = Clock::now() + timeout;
    // A pidfd becomes readable when the process exits, so the poll below sleeps until then or
    // until the deadline, without repeated checking.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    std::optional<int> result;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            result = status_;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (done < 0 || left.count() <= 0 || pidFd < 0) break;
        pollfd descriptor{pidFd, POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
    }
    if (pidFd >= 0) close(pidFd);
    return result;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    // Besides protecting a recycled pid, this keeps kill from receiving 0, which would signal the
    // test's own process group.
    if (pid_ <= 0 || reaped_) return status_;
    // The negative pid addresses the whole group, including processes the child has started.
    kill(-pid_, SIGTERM);
    if (auto status = wait(grace)) return *status;
    kill(-pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
    waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

bool programAvailable(const std::string& program) {
    // A name containing a slash is a path and is not looked up in PATH, the same rule execvpe
    // follows.
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    // PATH of the test process itself; children are started with the same.
    const std::string searched = platform::Environment::readProcessEnvironment("PATH").value_or("/usr/bin:/bin");
    std::string_view paths = searched;
    while (!paths.empty()) {
        auto colon = paths.find(':');
        // Without a further colon this takes the rest of the text, so the last directory is tried
        // before the loop ends.
        auto dir = paths.substr(0, colon);
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        paths.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace testsupport
