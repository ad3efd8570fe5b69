#pragma once
// Busy processes beside a test, as a compiler or a video call keeps cores busy beside the
// program under test: each spins on arithmetic at the niceness given until the object ends.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class BusyProcesses {
public:
    // Starts `count` processes at `niceness` (0 … 19); none for 0.
    BusyProcesses(int count, int niceness);
    // Ends them (SIGKILL) and reaps them.
    ~BusyProcesses();
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    // "quiet", "4 busy processes at nice 19", for the traces of tests that run under each.
    std::string describe() const;

private:
    std::vector<pid_t> pids_;
    int niceness_;
};

// The loads the tests of timing-sensitive roads run under: quiet, busy processes at normal
// priority, and more of them at the lowest.
struct BusyLoad {
    int count, niceness;
};
inline constexpr BusyLoad busyLoads[] = {{0, 0}, {2, 0}, {8, 19}};

}  // namespace testsupport
