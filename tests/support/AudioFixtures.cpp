/*
 * Makes audio for tests and measures what comes out. Three writers create files: two go through
 * libsndfile, and one lays out the WAV header by hand so that its values need not be plausible. A
 * patcher then alters the frame count of an existing FLAC file in place. The signal helpers work
 * in memory: sine produces interleaved samples that the writers accept, and dominantFrequency
 * scans a range by calling goertzelPower for each candidate. Failures surface as exceptions, so a
 * test never goes on with a half-written fixture.
 */
#include "support/AudioFixtures.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>

namespace testsupport {

void writeAudioFile(const std::filesystem::path& path, const std::vector<float>& samples, int channels, int sampleRate,
                    AudioFileKind kind) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    switch (kind) {
        case AudioFileKind::wav16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
        case AudioFileKind::wavFloat: info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT; break;
        case AudioFileKind::flac16: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
        case AudioFileKind::ogg: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
        case AudioFileKind::opus: info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS; break;
        case AudioFileKind::mp3: info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
        case AudioFileKind::aiff16: info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16; break;
        case AudioFileKind::caf16: info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16; break;
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // No handle exists after a failed open, so the null argument asks libsndfile for the error of
    // the last open.
    if (!file) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    // libsndfile counts frames, not samples: 32,000 stereo samples are 16,000 frames. The division
    // drops a trailing partial frame, and channels must not be zero.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    const sf_count_t written = sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    if (written != frames) throw std::runtime_error("short write to " + path.string());
}

void writeRepeatedWav(const std::filesystem::path& path, const std::vector<float>& block, std::int64_t repeats,
                      int channels, int sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    std::vector<short> ints(block.size());
    // The block is converted once, before the loop, so each repeat costs only the write. Samples
    // must lie within -1 … 1, as nothing clamps them before the narrowing: 1.0 becomes 32767 and
    // 0.5 becomes 16384.
    for (std::size_t i = 0; i < block.size(); ++i) ints[i] = static_cast<short>(std::lround(block[i] * 32767));
    const sf_count_t frames = static_cast<sf_count_t>(block.size()) / channels;
    bool ok = true;
    for (std::int64_t r = 0; r < repeats && ok; ++r) ok = sf_writef_short(file, ints.data(), frames) == frames;
    sf_close(file);
    if (!ok) throw std::runtime_error("short write to " + path.string());
}

void writeRawWav(const std::filesystem::path& path, std::uint32_t sampleRate, std::uint16_t channels,
                 std::uint16_t bitsPerSample, bool isFloat, const std::string& data) {
    std::string bytes;
    // Appends the low `size` bytes of value, least significant first, as RIFF requires whatever
    // the host byte order: put(16, 4) gives 10 00 00 00 in hex.
    const auto put = [&bytes](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    // Bytes per frame: 2 channels of 16 bits give 4, which at 16,000 Hz makes a byte rate of
    // 64,000 below.
    const std::uint32_t blockAlign = channels * bitsPerSample / 8u;
    bytes += "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk with its
    // header, and 8 for the data chunk's header make 36.
    put(36 + data.size(), 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    // Format tag: 3 is IEEE float, 1 is integer PCM.
    put(isFloat ? 3 : 1, 2);
    put(channels, 2);
    put(sampleRate, 4);
    put(std::uint64_t{sampleRate} * blockAlign, 4);
    put(blockAlign, 2);
    put(bitsPerSample, 2);
    bytes += "data";
    put(data.size(), 4);
    bytes += data;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void setFlacTotalFrames(const std::filesystem::path& path, std::uint64_t frames) {
    // "fLaC", a 4-byte block header, then STREAMINFO: block sizes (2 + 2 bytes), frame sizes
    // (3 + 3), then 64 bits of rate (20), channels (3), bits (5) and total frames (36).
    constexpr std::streamoff fieldOffset = 4 + 4 + 2 + 2 + 3 + 3;
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // truncate the file.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char field[8];
    file.seekg(fieldOffset);
    file.read(reinterpret_cast<char*>(field), sizeof field);
    if (!file) throw std::runtime_error("not a FLAC file: " + path.string());
    std::uint64_t value = 0;
    // FLAC stores its fields big-endian, so the first byte read ends up as the highest of the 64
    // bits.
    for (unsigned char byte : field) value = (value << 8) | byte;
    // Replaces only the low 36 bits, so rate, channels and sample size survive. A count of 2^36 or
    // more loses its upper bits, and 2^36 itself is written as 0.
    value = (value & ~((std::uint64_t{1} << 36) - 1)) | (frames & ((std::uint64_t{1} << 36) - 1));
    for (int i = 7; i >= 0; --i) {
        field[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    file.seekp(fieldOffset);
    file.write(reinterpret_cast<const char*>(field), sizeof field);
    if (!file) throw std::runtime_error("cannot patch " + path.string());
}

platform::PCMBuffer floatBuffer(const std::vector<std::vector<float>>& channels, double sampleRate) {
    // The first channel sets the length for all; front() may not be called on an empty list.
    const auto frames = channels.empty() ? 0 : channels.front().size();
    const auto format = platform::AudioFormat::makeStandard(sampleRate, static_cast<std::uint32_t>(channels.size()));
    if (!format) throw std::invalid_argument("floatBuffer: no such format");
    auto buffer = platform::PCMBuffer::make(*format, static_cast<std::uint32_t>(frames));
    if (!buffer) throw std::invalid_argument("floatBuffer: too large");
    for (std::uint32_t channel = 0; channel < channels.size(); ++channel) {
        // Checked before the copy, since the buffer was sized from the first channel and a longer
        // one would run past its end.
        if (channels[channel].size() != frames) throw std::invalid_argument("floatBuffer: channels differ in length");
        std::copy(channels[channel].begin(), channels[channel].end(), buffer->floatChannelData(channel));
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    return std::move(*buffer);
}

std::vector<float> sine(double frequency, int sampleRate, std::int64_t frames, int channels, float amplitude,
                        const std::vector<double>& perChannelFrequency) {
    std::vector<float> out(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // When the list is not empty it must hold at least `channels` entries, as it is
            // indexed without a check.
            const double f = perChannelFrequency.empty() ? frequency : perChannelFrequency[static_cast<std::size_t>(c)];
            out[static_cast<std::size_t>(i * channels + c)] =
                amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / sampleRate));
        }
    }
    return out;
}

double goertzelPower(const std::vector<float>& samples, double frequency, double sampleRate) {
    // Radians advanced per sample: 1000 Hz at 16,000 Hz gives about 0.393, and a coefficient of
    // about 1.848.
    const double w = 2 * std::numbers::pi * frequency / sampleRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double n = static_cast<double>(samples.size());
    // Dividing by the squared length makes results comparable between lengths: a sine of amplitude
    // A with whole periods in the input yields about A²/4, so 0.5 gives 0.0625. Empty input yields
    // 0 instead of 0/0.
    return n > 0 ? power / (n * n) : 0;
}

double dominantFrequency(const std::vector<float>& samples, double sampleRate, double from, double to, double step) {
    // Starting below any real power lets the first candidate win even on silence, which therefore
    // returns `from`. The strict comparison keeps the lowest frequency on a tie. `step` must be
    // positive, or the loop does not advance.
    double best = from, bestPower = -1;
    for (double f = from; f <= to; f += step) {
        const double p = goertzelPower(samples, f, sampleRate);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

}  // namespace testsupport
