#include "support/SessionBus.hpp"

#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace testsupport {

SessionBus::SessionBus(std::map<std::string, std::string> environment, std::chrono::milliseconds timeout) {
    if (!programAvailable("dbus-daemon")) throw std::runtime_error("SessionBus: dbus-daemon is not installed");
    // Services the daemon starts outlive it briefly; as their subreaper we can collect them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    daemon_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        .environment = std::move(environment),
    });
    auto line = daemon_->readLine(timeout);
    if (!line || line->empty()) throw std::runtime_error("SessionBus: dbus-daemon gave no address");
    address_ = *line;
}

SessionBus::~SessionBus() {
    pid_t group = daemon_->pid();
    daemon_->stop();
    // Whatever the daemon started is in its process group and now our child.
    kill(-group, SIGKILL);
    while (waitpid(-group, nullptr, 0) > 0) {
    }
}

}  // namespace testsupport
