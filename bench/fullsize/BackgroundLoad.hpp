#pragma once
// Busy processes for the length of a measurement: each spins on arithmetic at the niceness it
// is given until it is ended by its pid, as the compiler or the video call of a busy desktop
// keeps a core busy beside the program measured.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace benchsupport {

class BackgroundLoad {
public:
    // Starts `processes` busy processes at `niceness` (0 … 19); none for 0 processes.
    BackgroundLoad(int processes, int niceness);
    // Ends them (SIGKILL to each pid, then waits for each).
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    // "none", "1 busy process at nice 19", …
    std::string describe() const;
    // The CPU seconds the busy processes have had so far (from /proc/PID/stat).
    double cpuSeconds() const;

private:
    std::vector<pid_t> pids_;
    int niceness_;
};

// What the background-load benches measure under: quiet, one and two busy processes at nice 0
// and at nice 19, and quiet again at the end (to see the machine drift).
struct LoadCondition {
    int processes, niceness;
};
inline constexpr LoadCondition loadConditions[] = {{0, 0}, {1, 0}, {2, 0}, {1, 19}, {2, 19}, {0, 0}};

struct LoadedRun {
    std::string description;  // as BackgroundLoad::describe
    double busyCpuSeconds;    // what the busy processes had meanwhile
};

// Starts the busy processes of `condition`, lets them settle for 300 ms, runs `measure` and
// ends them.
LoadedRun runUnderLoad(LoadCondition condition, const std::function<void()>& measure);

}  // namespace benchsupport
