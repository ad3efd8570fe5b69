/*
 * Runs a child process and talks to it in lines over two pipes, one request and one reply at a
 * time. A server exists for callers only after the child has said "ready"; runs follow, then
 * finish, and the destructor closes the pipes and reaps the child. Timing comes from the child's
 * own reply, not from a clock here.
 */
#include "TorchServer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace benchsupport {

std::unique_ptr<TorchServer> TorchServer::start(const std::string& command) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return nullptr;
    if (pipe(fromChild) != 0) return nullptr;
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        // With exec the shell is replaced by the command, so pid_ names the process whose
        // processor time awaitIdle reads, not a waiting shell.
        const std::string line = "exec env OMP_WAIT_POLICY=PASSIVE " + command + " 2>/dev/null";
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit skips the parent's exit handlers and buffered output,
        // which fork copied.
        _exit(127);
    }
    close(toChild[0]);
    // While the parent held this write end, readLine would never see end of file after the child
    // exits.
    close(fromChild[1]);
    auto server = std::unique_ptr<TorchServer>(new TorchServer(pid, fdopen(toChild[1], "w"), fdopen(fromChild[0], "r")));
    // On failure the unique_ptr runs the destructor, which closes both pipes and waits for the
    // child.
    if (server->readLine().rfind("ready", 0) != 0) return nullptr;
    return server;
}

TorchServer::~TorchServer() {
    // Closed before the wait, so a child still reading requests gets end of file.
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    waitpid(pid_, nullptr, 0);
}

double TorchServer::runOnce() {
    std::fputs("run\n", in_);
    std::fflush(in_);
    const std::string line = readLine();
    awaitIdle();
    return line.rfind("seconds=", 0) == 0 ? std::stod(line.substr(8)) : 0.0;
}

// OpenBLAS's threads in PyTorch keep spinning for 0.1–0.2 s after a call whatever
// OMP_WAIT_POLICY says: a run started at once would share the cores with them.
void TorchServer::awaitIdle() const {
    const auto cpuTicks = [this] {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        // The command name may itself contain spaces or parentheses, hence the search for the last
        // ')'; adding 2 also skips the space.
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis; user and system time are the 12th and 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        for (int k = 1; k <= 13 && fields >> field; ++k) {
            if (k >= 12) ticks += std::stoll(field);
        }
        return ticks;
    };
    constexpr auto step = std::chrono::milliseconds(20);
    long long last = cpuTicks();
    // Gives up after 50 steps, about a second, so a child that stays busy cannot hold up the run
    // forever.
    for (int k = 0; k < 50; ++k) {
        std::this_thread::sleep_for(step);
        const long long now = cpuTicks();
        if (now - last <= 1) return;  // at most a tick (10 ms of one core) in 20 ms
        last = now;
    }
}

std::vector<std::string> TorchServer::finish(const std::vector<std::string>& prefixes) {
    std::fputs("quit\n", in_);
    std::fflush(in_);
    std::vector<std::string> lines;
    // An empty line ends the loop just as end of file does, since readLine returns an empty string
    // for both.
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
        for (const std::string& p : prefixes) {
            if (line.rfind(p, 0) == 0) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

std::string TorchServer::readLine() {
    std::array<char, 4096> line{};
    if (std::fgets(line.data(), static_cast<int>(line.size()), out_) == nullptr) return {};
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace benchsupport
