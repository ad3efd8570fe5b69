#pragma once
// Busy processes for the length of a measurement: each spins (a shell looping on a builtin)
// at the niceness it is given until it is ended by its pid, as the compiler or the video call
// of a busy desktop keeps a core busy beside the program measured.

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

// What the background-load benches measure under: quiet, then one and two busy processes at
// nice 0 and at nice 19.
struct LoadCondition {
    int processes, niceness;
};
inline constexpr LoadCondition loadConditions[] = {{0, 0}, {1, 0}, {2, 0}, {1, 19}, {2, 19}};

// One condition's figures: figures[series][round].
struct ConditionFigures {
    std::string description;  // as BackgroundLoad::describe
    double busyCpuSeconds = 0;  // what the busy processes had, over every round
    std::vector<std::vector<double>> figures;
};

// `rounds` rounds, each measuring every condition in turn, quiet first: the condition's busy
// processes are started, left to settle for 300 ms, `once` returns one figure per series, and
// they are ended. A machine whose speed drifts (a virtual machine whose host is busy at times)
// then moves every condition of a round alike, and each figure is set against the quiet one of
// its own round.
std::vector<ConditionFigures> measureInRounds(int rounds, const std::function<std::vector<double>()>& once);

// The shared pool's two modes for one measurement each: both() runs `run(following)` following
// the free CPUs and with every thread, the one that goes first alternating from call to call
// (after one unmeasured run), and leaves the pool in the mode it found.
class PoolModes {
public:
    void both(const std::function<void(bool following)>& run);

private:
    bool followFirst_ = true;
};

// "1.234 s (1.10×)": the median of `figures[k]`, and the median over rounds of figures[k] /
// quiet[k] (skipping rounds where either is missing or not positive); "—" when there are none.
std::string againstQuiet(const std::vector<double>& figures, const std::vector<double>& quiet, const char* unit);

}  // namespace benchsupport
