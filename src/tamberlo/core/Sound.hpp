#pragma once
// The program's three short feedback sounds, made here rather than read from files, played
// through the sound server (PulseAudio, or PipeWire speaking its protocol).
//
//   "Tink"  a recording starts (volume 0.35)
//   "Pop"   a recording ends (0.35)
//   "Basso" a transcription failed or the text could only go to the clipboard (0.3)
//
// play() returns at once; each call plays on its own connection and stream, so two quick calls
// overlap instead of cutting each other off. Without a sound server, or for an unknown name,
// nothing sounds and nothing fails. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo {

class Sound {
public:
    static constexpr int sampleRate = 44100;

    // Plays the named sound at `volume` (0 to 1) in the background.
    static void play(std::string_view name, float volume);

    // Plays and waits until the server has played it. `server` as for libpulse (nullopt: the
    // usual rules, but a server is never started for us). False when nothing was played: an
    // unknown name or no reachable server.
    static bool playAndWait(std::string_view name, float volume, const std::optional<std::string>& server);

    // The mono samples of the named sound at full volume, at `sampleRate`; nullopt for a name
    // the program has no sound for.
    static std::optional<std::vector<float>> samples(std::string_view name);
};

}  // namespace tamberlo
