#include "BackgroundLoad.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace benchsupport {

BackgroundLoad::BackgroundLoad(int processes, int niceness) : niceness_(niceness) {
    for (int k = 0; k < processes; ++k) {
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // Only system calls and arithmetic here: the parent has threads, and the child of a
            // threaded process may not take their locks.
            setpriority(PRIO_PROCESS, 0, niceness);
            volatile double x = 1.0;
            while (true) x = x * 1.0000001 + 1e-9;
        }
        pids_.push_back(pid);
    }
}

BackgroundLoad::~BackgroundLoad() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

std::string BackgroundLoad::describe() const {
    if (pids_.empty()) return "none";
    std::ostringstream text;
    text << pids_.size() << " busy process" << (pids_.size() == 1 ? "" : "es") << " at nice " << niceness_;
    return text.str();
}

double BackgroundLoad::cpuSeconds() const {
    double seconds = 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const pid_t pid : pids_) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), {});
        // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int k = 3; k <= 15 && fields >> field; ++k) {
            if (k == 14 || k == 15) seconds += std::stod(field) / ticks;
        }
    }
    return seconds;
}

LoadedRun runUnderLoad(LoadCondition condition, const std::function<void()>& measure) {
    const BackgroundLoad load(condition.processes, condition.niceness);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    measure();
    return {load.describe(), load.cpuSeconds()};
}

}  // namespace benchsupport
