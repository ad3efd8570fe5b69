#pragma once
// One running dictation program per user and X display: two would both listen to the keys,
// paste every text twice and write the same history.
//
// The program that starts first takes a lock on "tamberlo.lock" in a folder of its own in the
// user's runtime folder and keeps it while it runs; the lock is flock(2) on an open file, so it
// ends with the process however the process ends. The folder is found from the user's id and
// the display alone, so that a start from a shell without the session's environment finds the
// same lock. A later start finds it taken, may ask the running program through the socket
// "tamberlo.sock" beside it to show its setup window, and ends. The developer modes take no
// lock and run beside a running program.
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

    // The folder for this user and the session's display ($DISPLAY): "tamberlo-<display>" in
    // /run/user/<uid>, the runtime folder the login manager makes for each user, when that is
    // there and the user's; otherwise /tmp/tamberlo-<uid>-<display>. Whatever $XDG_RUNTIME_DIR
    // says: a start without it (or with another value) must find the lock of a start with it.
    static std::filesystem::path folder();
    // The same for the user id `uid` and the display `displayName` (":0", "localhost:10.0"),
    // with the system's runtime folders below `runRoot`.
    static std::filesystem::path folder(unsigned uid, const std::string& displayName,
                                        const std::filesystem::path& runRoot = "/run/user");

    // Takes the lock in `folder` (created, readable by the user alone, when missing), or
    // returns null when another process holds it. When the lock file cannot be made at all, or
    // the folder is not the user's alone (another user could remove the lock there), the
    // program runs unguarded: an object that holds nothing is returned.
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
