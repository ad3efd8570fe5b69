#pragma once
// A program started for a test, with its standard output readable through a pipe. The
// process is stopped (SIGTERM, then SIGKILL) and reaped when the object ends.
//
// The environment is given explicitly, so that a test never changes its own environment
// to steer a child. Not thread safe; one owner.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;  // arguments[0] is the program (searched in PATH)
        std::map<std::string, std::string> environment;  // added to (or replacing) the inherited one
        std::vector<int> inheritedFds;  // descriptors kept open in the child
        bool captureOutput = true;      // standard output into a pipe; otherwise /dev/null
        bool captureErrors = false;     // standard error into the same pipe (with captureOutput)
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output (without its newline), or nullopt when none came
    // before the deadline or the output ended. `whileWaiting` runs between short waits, so
    // that a caller can serve its own event loop while the child works.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout,
                                        const std::function<void()>& whileWaiting = {});

    // Waits up to `timeout` for the program to end by itself; its exit status (-1 when it
    // was killed by a signal), or nullopt when it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns the exit status or -1.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    bool running();

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string buffered_;
    bool reaped_ = false;
    int status_ = -1;
};

// Whether `program` is found in PATH (or is an executable path).
bool programAvailable(const std::string& program);

}  // namespace testsupport
