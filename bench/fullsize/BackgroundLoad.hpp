#pragma once
// Busy processes for the length of a measurement: each spins on arithmetic at the niceness it
// is given until it is ended by its pid, as the compiler or the video call of a busy desktop
// keeps a core busy beside the program measured.

#include <sys/types.h>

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

}  // namespace benchsupport
