#include "BackgroundLoad.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "coreml/mil/ThreadPool.hpp"

namespace benchsupport {

BackgroundLoad::BackgroundLoad(int processes, int niceness) : niceness_(niceness) {
    for (int k = 0; k < processes; ++k) {
        const pid_t pid = fork();
        if (pid < 0) {
            // The destructor does not run for a constructor that throws: end those started.
            this->~BackgroundLoad();
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            // Only system calls here: the parent has threads, and the child of a threaded
            // process may not take their locks. The child becomes a process of its own at once
            // (a shell spinning in a loop of builtins): a fork that kept the parent's memory
            // would make the parent copy every page it writes while the child lives, which no
            // other program on the machine costs it.
            setpriority(PRIO_PROCESS, 0, niceness);
            execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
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

std::vector<ConditionFigures> measureInRounds(int rounds, const std::function<std::vector<double>()>& once) {
    std::vector<ConditionFigures> conditions(std::size(loadConditions));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t c = 0; c < conditions.size(); ++c) {
            const BackgroundLoad load(loadConditions[c].processes, loadConditions[c].niceness);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::vector<double> figures = once();
            ConditionFigures& condition = conditions[c];
            condition.description = load.describe();
            condition.busyCpuSeconds += load.cpuSeconds();
            condition.figures.resize(std::max(condition.figures.size(), figures.size()));
            for (std::size_t k = 0; k < figures.size(); ++k) {
                condition.figures[k].resize(static_cast<std::size_t>(round), 0.0);
                condition.figures[k].push_back(figures[k]);
            }
        }
    }
    return conditions;
}

void PoolModes::both(const std::function<void(bool following)>& run) {
    coreml::ThreadPool& pool = coreml::ThreadPool::shared();
    const bool before = pool.followsFreeCpus();
    // Once unmeasured (the measured run of the same mode overwrites its figures): the first
    // run after the pause for the busy processes to settle meets cold caches and sleeping
    // workers, and made whichever mode went first look slower.
    pool.setFollowsFreeCpus(followFirst_);
    run(followFirst_);
    for (const bool following : {followFirst_, !followFirst_}) {
        pool.setFollowsFreeCpus(following);
        run(following);
    }
    pool.setFollowsFreeCpus(before);
    followFirst_ = !followFirst_;
}

std::string againstQuiet(const std::vector<double>& figures, const std::vector<double>& quiet, const char* unit) {
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t h = v.size() / 2;
        return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
    };
    std::vector<double> present, ratios;
    for (std::size_t r = 0; r < figures.size(); ++r) {
        if (figures[r] <= 0) continue;
        present.push_back(figures[r]);
        if (r < quiet.size() && quiet[r] > 0) ratios.push_back(figures[r] / quiet[r]);
    }
    if (present.empty()) return "—";
    char text[96];
    if (ratios.empty()) std::snprintf(text, sizeof text, "%.3f%s", median(present), unit);
    else std::snprintf(text, sizeof text, "%.3f%s (%.2f×)", median(present), unit, median(ratios));
    return text;
}

}  // namespace benchsupport
