#pragma once
// A PulseAudio server of the test's own, in a temporary folder: no configuration, one socket,
// and the devices the test asks for. Nothing of the machine's own sound server is touched.
//
//     testsupport::PulseServer server({testsupport::PulseServer::pipeSource("mic", 48000, 2)});
//     if (!server.problem().empty()) GTEST_SKIP() << server.problem();
//     PulseAudioInput input(server.address());
//     feed(server.pipe("mic"));   // audio written into the pipe is what the source records

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.hpp"

namespace testsupport {

class PulseServer {
public:
    // A module line as the server takes it after -L ("module-null-sink sink_name=speakers").
    using Module = std::string;

    // A source that records what is written into the pipe pipe(name): 32-bit float frames.
    static Module pipeSource(const std::string& name, int rate, int channels);
    // A source that records silence at its own pace, as an idle microphone does.
    static Module nullSource(const std::string& name, int rate, int channels);
    // A silent output, whose monitor is a source too.
    static Module nullSink(const std::string& name);

    // Starts the server with `modules` (the first source is the default). problem() says why
    // when it could not start.
    explicit PulseServer(const std::vector<Module>& modules);
    // Ends the server and waits until it is gone, so that it no longer writes into its folder.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Why the server is not there, or empty when it runs.
    const std::string& problem() const { return problem_; }
    // The address a client connects to ("unix:/tmp/…/native").
    std::string address() const;
    std::filesystem::path pipe(const std::string& source) const { return folder_ / source; }
    const TemporaryDirectory& folder() const { return folder_; }

    // Ends the server and starts it again at the same address with the same devices, as a
    // desktop's sound server restarts; problem() tells whether it came back.
    void restart();

    // Makes `source` the default source, as the desktop's sound settings do; true once done.
    bool setDefaultSource(const std::string& source) const;
    // The number of clients connected now (the server's own included); -1 when it cannot tell.
    int clientCount() const;

private:
    void start();
    void stop();

    TemporaryDirectory folder_;
    std::vector<std::string> arguments_;
    std::string problem_;
    pid_t daemon_ = 0;
};

}  // namespace testsupport
