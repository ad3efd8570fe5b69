#pragma once
// The default audio input through PulseAudio (or a PipeWire server speaking its protocol).
//
// One connection to the server, with its own event thread, is made when the input is created
// and kept between recordings (made anew once the server went away): it follows which source
// is the default and what its native format is, as the server announces changes. So
// openDefaultInput() knows at once where to record from, and a recording starts with a single
// request to the server: a press opens the microphone as fast as the server answers, whatever
// else the program is doing, and the end of a recording waits for nothing. Each recording
// gets a stream of its own on the source that is the default at that moment, in 32-bit float
// at the source's own rate and channel count, so the server does no conversion. Buffers are
// delivered on the connection's event thread. Use one stream from one owner thread; different
// streams are independent.

#include <memory>
#include <optional>
#include <string>

#include "tamberlo/core/AudioInput.hpp"

namespace tamberlo {

class PulseAudioInput final : public AudioInput {
public:
    // `server`: a server address such as "unix:/run/user/1000/pulse/native"; nullopt follows the
    // usual rules (PULSE_SERVER, the client configuration, the user's own server). Starts
    // connecting in the background; returns at once.
    explicit PulseAudioInput(std::optional<std::string> server = std::nullopt,
                             std::string applicationName = "Tamberlo");
    ~PulseAudioInput() override;
    PulseAudioInput(const PulseAudioInput&) = delete;
    PulseAudioInput& operator=(const PulseAudioInput&) = delete;

    // nullptr when no server can be reached, it has no default source, or the default source is
    // the monitor of an output. Waits only while the first connection is being made.
    std::unique_ptr<AudioInputStream> openDefaultInput() override;

    class Connection;

private:
    std::optional<std::string> server_;
    std::string applicationName_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace tamberlo
