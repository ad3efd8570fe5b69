#include "support/BusyProcesses.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

BusyProcesses::BusyProcesses(int count, int niceness) : niceness_(niceness) {
    for (int k = 0; k < count; ++k) {
        const pid_t pid = fork();
        if (pid < 0) {
            this->~BusyProcesses();  // the destructor does not run for a constructor that throws
            throw std::runtime_error("BusyProcesses: fork failed");
        }
        if (pid == 0) {
            // Only system calls and arithmetic here: the parent has threads whose locks the
            // child of a threaded process may not take.
            setpriority(PRIO_PROCESS, 0, niceness);
            volatile double x = 1.0;
            for (;;) x = x * 1.0000001 + 1e-9;
        }
        pids_.push_back(pid);
    }
}

BusyProcesses::~BusyProcesses() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
}

std::string BusyProcesses::describe() const {
    if (pids_.empty()) return "quiet";
    return std::to_string(pids_.size()) + " busy process" + (pids_.size() == 1 ? "" : "es") + " at nice " +
           std::to_string(niceness_);
}

}  // namespace testsupport
