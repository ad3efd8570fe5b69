#pragma once
// Audio fixtures written with libsndfile, and small signal helpers for checking results.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/PCMBuffer.hpp"

namespace testsupport {

enum class AudioFileKind { wav16, wavFloat, flac16, ogg, opus, mp3, aiff16, caf16 };

// Writes interleaved `samples` (`channels` per frame) to `path`; throws on failure.
void writeAudioFile(const std::filesystem::path& path, const std::vector<float>& samples, int channels, int sampleRate,
                    AudioFileKind kind = AudioFileKind::wav16);

// Writes `block` (interleaved) `repeats` times over as one 16-bit WAV: long files, cheaply.
void writeRepeatedWav(const std::filesystem::path& path, const std::vector<float>& block, std::int64_t repeats,
                      int channels, int sampleRate);

// Files whose header lies, written byte by byte:
// A WAV with the given header values and `data` as its data chunk (plain PCM, or IEEE float
// with `isFloat`), so that a rate no encoder would write (1 Hz) can be tried.
void writeRawWav(const std::filesystem::path& path, std::uint32_t sampleRate, std::uint16_t channels,
                 std::uint16_t bitsPerSample, bool isFloat, const std::string& data);
// Rewrites the total frame count in the STREAMINFO block of the FLAC file at `path`.
void setFlacTotalFrames(const std::filesystem::path& path, std::uint64_t frames);

// A 32-bit float, deinterleaved buffer at `sampleRate` holding one channel per entry of
// `channels` (all of one length), as a capture would deliver it.
platform::PCMBuffer floatBuffer(const std::vector<std::vector<float>>& channels, double sampleRate = 16000);
// One channel of `samples`: at 16 kHz, the format the recognisers work in.
inline platform::PCMBuffer monoBuffer(const std::vector<float>& samples, double sampleRate = 16000) {
    return floatBuffer({samples}, sampleRate);
}

// `frames` frames of a sine of `frequency` Hz and `amplitude`, the same in every channel
// unless `perChannelFrequency` gives one per channel; interleaved.
std::vector<float> sine(double frequency, int sampleRate, std::int64_t frames, int channels = 1, float amplitude = 0.5f,
                        const std::vector<double>& perChannelFrequency = {});

// Power of `frequency` in `samples` (Goertzel), normalised by the length.
double goertzelPower(const std::vector<float>& samples, double frequency, double sampleRate);

// The frequency of the strongest of the candidate frequencies from `from` to `to` in `step` Hz.
double dominantFrequency(const std::vector<float>& samples, double sampleRate, double from, double to, double step);

}  // namespace testsupport
