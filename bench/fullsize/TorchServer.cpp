#include "TorchServer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>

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
        const std::string line = "exec env OMP_WAIT_POLICY=PASSIVE " + command + " 2>/dev/null";
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    auto server = std::unique_ptr<TorchServer>(new TorchServer(pid, fdopen(toChild[1], "w"), fdopen(fromChild[0], "r")));
    if (server->readLine().rfind("ready", 0) != 0) return nullptr;
    return server;
}

TorchServer::~TorchServer() {
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    waitpid(pid_, nullptr, 0);
}

double TorchServer::runOnce() {
    std::fputs("run\n", in_);
    std::fflush(in_);
    const std::string line = readLine();
    return line.rfind("seconds=", 0) == 0 ? std::stod(line.substr(8)) : 0.0;
}

std::vector<std::string> TorchServer::finish(const std::vector<std::string>& prefixes) {
    std::fputs("quit\n", in_);
    std::fflush(in_);
    std::vector<std::string> lines;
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
