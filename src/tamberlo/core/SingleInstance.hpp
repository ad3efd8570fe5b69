#pragma once
// One running dictation program per user session: two would both listen to the keys, paste
// every text twice and write the same history.
//
// The program that starts first takes a lock on "tamberlo.lock" in the user's runtime folder
// ($XDG_RUNTIME_DIR) and keeps it while it runs; the lock is flock(2) on an open file, so it
// ends with the process however the process ends. A later start finds it taken, may ask the
// running program through the socket "tamberlo.sock" beside it to show its setup window, and
// ends. The developer modes take no lock and run beside a running program.
//
//     auto folder = SingleInstance::folder();
//     auto instance = SingleInstance::acquire(folder);
//     if (!instance) {                       // another one runs
//         bool asked = needsSetup && SingleInstance::requestSetup(folder);
//         std::cerr << SingleInstance::alreadyRunningLine(asked) << '\n';
//         return 0;
//     }
//     instance->listen([] { /* show the setup window */ });   // Qt event loop on this thread
//
// Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace tamberlo {

class SingleInstance {
public:
    static constexpr const char* lockFileName = "tamberlo.lock";
    static constexpr const char* socketFileName = "tamberlo.sock";
    // The one request a later start sends.
    static constexpr const char* showSetupRequest = "visa-installning";

    // $XDG_RUNTIME_DIR when it holds an absolute path; otherwise the program's cache folder
    // ($XDG_CACHE_HOME/Tamberlo, or ~/.cache/Tamberlo).
    static std::filesystem::path folder();

    // Takes the lock in `folder` (created when missing), or returns null when another process
    // holds it. When the lock file cannot be made at all, the program runs unguarded: an
    // object that holds nothing is returned.
    static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& folder);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Whether the lock is held (false for the unguarded object).
    bool holdsLock() const { return lockFd_ >= 0; }

    // Serves the requests of later starts from the Qt event loop of this thread (without a Qt
    // application, when processRequests() is called): `showSetup` runs for each request to
    // show the setup window. Requests sent before the call wait.
    void listen(std::function<void()> showSetup);

    // Handles the requests that have arrived; listen() calls it whenever the socket is readable.
    void processRequests();

    // From a later start: asks the program that holds the lock in `folder` to show its setup
    // window. False when it cannot be reached.
    static bool requestSetup(const std::filesystem::path& folder);

    // The line a later start prints on standard error before it ends.
    static std::string alreadyRunningLine(bool setupRequested);

private:
    SingleInstance(int lockFd, int socketFd);

    int lockFd_ = -1;
    int socketFd_ = -1;
    std::filesystem::path socketPath_;
    std::function<void()> showSetup_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tamberlo
