#pragma once
// The program's audio files: WAVE, 32-bit IEEE float samples, through libsndfile.
// Stateless; any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tamberlo {

class WavFile {
public:
    // Writes `samples` as a mono float WAVE file at `sampleRate` to the open, empty, seekable
    // file `fileDescriptor`, which stays open. False when writing failed.
    static bool writeMono(int fileDescriptor, std::span<const float> samples, int sampleRate);

    // The first channel of any WAVE (or other libsndfile-readable) file as 32-bit floats at the
    // file's own rate, unconverted, as many frames as could be read; nullopt when the file cannot
    // be opened.
    static std::optional<std::vector<float>> readFirstChannel(const std::filesystem::path& path);
};

}  // namespace tamberlo
