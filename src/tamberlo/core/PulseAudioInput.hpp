#pragma once
// The default audio input through PulseAudio (or a PipeWire server speaking its protocol).
//
// Every openDefaultInput() makes a new connection with its own event thread, asks the server
// which source is the default at that moment and what its native format is, and records from
// that source in 32-bit float at its own rate and channel count, so the server does no
// conversion. Buffers are delivered on the connection's event thread. Use one stream from one
// owner thread; different streams are independent.

#include <optional>
#include <string>

#include "tamberlo/core/AudioInput.hpp"

namespace tamberlo {

class PulseAudioInput final : public AudioInput {
public:
    // `server`: a server address such as "unix:/run/user/1000/pulse/native"; nullopt follows the
    // usual rules (PULSE_SERVER, the client configuration, the user's own server).
    explicit PulseAudioInput(std::optional<std::string> server = std::nullopt,
                             std::string applicationName = "Tamberlo");

    // nullptr when no server can be reached, it has no default source, or the default source is
    // the monitor of an output.
    std::unique_ptr<AudioInputStream> openDefaultInput() override;

private:
    std::optional<std::string> server_;
    std::string applicationName_;
};

}  // namespace tamberlo
