#pragma once
// A PyTorch twin in a process of its own that runs once per request, so that a driver can
// interleave its own runs with PyTorch's one by one (machine load then hits both alike). The
// child speaks the serve protocol of bench/tdt/torch_encoder.py and bench/fullsize/
// torch_program.py: "ready" once warm, "seconds=<t>" for each "run", accuracy lines after
// "quit". Its OpenMP workers sleep when idle instead of spinning against the runtime's pool.

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace benchsupport {

class TorchServer {
public:
    // Runs `command` (a shell command line, OMP_WAIT_POLICY=PASSIVE prepended); null when it
    // does not start or never says "ready".
    static std::unique_ptr<TorchServer> start(const std::string& command);
    ~TorchServer();
    TorchServer(const TorchServer&) = delete;
    TorchServer& operator=(const TorchServer&) = delete;

    // One run's seconds, or 0 when PyTorch failed; returns once the child's threads are idle.
    double runOnce();
    // Ends the child; returns the lines it printed after "quit" that start with one of `prefixes`.
    std::vector<std::string> finish(const std::vector<std::string>& prefixes);

private:
    TorchServer(pid_t pid, FILE* in, FILE* out) : pid_(pid), in_(in), out_(out) {}
    std::string readLine();
    void awaitIdle() const;

    pid_t pid_;
    FILE* in_;
    FILE* out_;
};

}  // namespace benchsupport
