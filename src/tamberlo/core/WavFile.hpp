#pragma once
// The program's audio files: written as WAVE with 32-bit IEEE float samples through libsndfile,
// read through platform::AudioFile.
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

    // The first channel of any file platform::AudioFile reads, as 32-bit floats at the file's
    // own rate, unconverted; nullopt when the file cannot be opened or read.
    static std::optional<std::vector<float>> readFirstChannel(const std::filesystem::path& path);
};

}  // namespace tamberlo
