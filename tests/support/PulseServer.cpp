/*
 * Runs a pulseaudio daemon whose socket, pid file and state lie in folder_. The constructor builds
 * the command line once, so restart() launches the same devices at the same address. start()
 * spawns the program, which detaches, and takes the daemon's process number from its pid file;
 * stop() signals that number and waits for the end. A failed start is told through problem_, not
 * thrown. The remaining calls run pactl against the same socket.
 */
#include "support/PulseServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "support/ChildProcess.hpp"

namespace testsupport {

namespace {

std::string pulseSampleFormat(int rate, int channels) {
    return " format=float32le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels);
}

}  // namespace

PulseServer::Module PulseServer::pipeSource(const std::string& name, int rate, int channels) {
    // The folder is not known yet: the file is named relative to it when the server starts.
    return "module-pipe-source source_name=" + name + " file=@FOLDER@/" + name + pulseSampleFormat(rate, channels);
}

PulseServer::Module PulseServer::nullSource(const std::string& name, int rate, int channels) {
    return "module-null-source source_name=" + name + pulseSampleFormat(rate, channels);
}

PulseServer::Module PulseServer::nullSink(const std::string& name) { return "module-null-sink sink_name=" + name; }

PulseServer::PulseServer(const std::vector<Module>& modules) {
    const std::string dir = folder_.path().string();
    // With -n no default script is loaded, so only the modules named here exist. An idle time of
    // -1 keeps the daemon alive while no client is connected, and auth-anonymous admits clients
    // that bring no cookie.
    arguments_ = {
        "pulseaudio", "-n", "--daemonize=yes", "--use-pid-file=yes", "--exit-idle-time=-1",
        "--system=no", "--log-target=stderr", "--log-level=error",
        "-L", "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
    };
    // Each module is taken by value because its placeholder is replaced in place; 8 is the length
    // of "@FOLDER@". Modules without it, such as null sinks, pass unchanged.
    for (Module module : modules) {
        if (const auto at = module.find("@FOLDER@"); at != std::string::npos) module.replace(at, 8, dir);
        arguments_.push_back("-L");
        arguments_.push_back(module);
    }
    start();
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::restart() {
    stop();
    start();
}

void PulseServer::start() {
    const std::string dir = folder_.path().string();
    // posix_spawnp takes pointers to writable characters, so it gets a copy and arguments_ stays
    // intact for the next start. Neither vector may change once the pointers below are collected.
    std::vector<std::string> arguments = arguments_;
    // This is the child's whole environment, not an addition to the test's own, so settings that
    // point to the desktop's sound server do not reach the daemon.
    std::vector<std::string> environment = {
        "HOME=" + dir, "PULSE_RUNTIME_PATH=" + dir + "/runtime", "PULSE_STATE_PATH=" + dir + "/state",
        "XDG_RUNTIME_DIR=" + dir + "/runtime", "XDG_CONFIG_HOME=" + dir + "/config", "PATH=/usr/bin:/bin",
    };
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    for (auto& variable : environment) envp.push_back(variable.data());
    // Both arrays must end in a null pointer, as posix_spawnp is given no lengths.
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    problem_.clear();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t starter = 0;
    const int spawned = posix_spawnp(&starter, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        problem_ = "pulseaudio could not be run";
        return;
    }
    // With --daemonize the first process ends once the server is ready (or has failed).
    int status = 0;
    waitpid(starter, &status, 0);
    // The path follows from PULSE_RUNTIME_PATH above. It is read only after the first process has
    // ended.
    std::ifstream pidFile(folder_ / "runtime/pid");
    // The start counts only with a normal exit, status 0 and a readable number. Otherwise daemon_
    // goes back to 0, which makes a later stop() do nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(pidFile >> daemon_)) {
        problem_ = "pulseaudio did not start";
        daemon_ = 0;
    }
}

// The daemon is not our child: its end is awaited through a pidfd.
void PulseServer::stop() {
    // Also keeps kill() from receiving 0 or a negative number, which would address whole process
    // groups.
    if (daemon_ <= 0) return;
    // Opened before the signal is sent: afterwards the process might already be gone and its
    // number no longer valid.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, daemon_, 0));
    kill(daemon_, SIGTERM);
    daemon_ = 0;
    if (process < 0) return;
    pollfd ended{process, POLLIN, 0};
    // A pidfd turns readable when its process ends; the wait is limited to 10 s.
    poll(&ended, 1, 10'000);
    close(process);
}

std::string PulseServer::address() const { return "unix:" + (folder_ / "native").string(); }

namespace {

// Runs pactl against `server`; its output, or nullopt when it failed.
std::optional<std::string> runPactl(const PulseServer& server, std::vector<std::string> command) {
    command.insert(command.begin(), {"pactl", "-s", server.address()});
    ChildProcess process({.arguments = command, .environment = {{"HOME", server.folder().path().string()}}});
    std::string output;
    while (auto line = process.readLine(std::chrono::milliseconds(10'000))) output += *line + "\n";
    // A non-zero exit discards the output, even lines already read.
    if (process.wait(std::chrono::milliseconds(10'000)) != 0) return std::nullopt;
    return output;
}

}  // namespace

bool PulseServer::setDefaultSource(const std::string& source) const {
    // Success without output gives an empty string, which still has a value, so only a failed run
    // yields false.
    return runPactl(*this, {"set-default-source", source}).has_value();
}

int PulseServer::clientCount() const {
    const auto listed = runPactl(*this, {"list", "short", "clients"});
    if (!listed) return -1;
    int count = 0;
    // The short list has one line per client and runPactl() ends each with a newline, so newlines
    // are clients. No clients gives 0, distinct from the -1 of a failed run.
    for (char c : *listed) count += c == '\n';
    return count;
}

}  // namespace testsupport
