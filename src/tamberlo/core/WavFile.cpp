#include "tamberlo/core/WavFile.hpp"

#include <sndfile.h>

namespace tamberlo {

bool WavFile::writeMono(int fileDescriptor, std::span<const float> samples, int sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open_fd(fileDescriptor, SFM_WRITE, &info, SF_FALSE);
    if (!file) return false;
    const auto count = static_cast<sf_count_t>(samples.size());
    const bool written = samples.empty() || sf_writef_float(file, samples.data(), count) == count;
    return sf_close(file) == 0 && written;
}

std::optional<std::vector<float>> WavFile::readFirstChannel(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    std::optional<std::vector<float>> result;
    if (info.channels > 0 && info.frames >= 0) {
        const auto channels = static_cast<std::size_t>(info.channels);
        std::vector<float> frames(static_cast<std::size_t>(info.frames) * channels);
        const sf_count_t read = info.frames == 0 ? 0 : sf_readf_float(file, frames.data(), info.frames);
        if (read >= 0) {
            std::vector<float> first(static_cast<std::size_t>(read));
            for (std::size_t i = 0; i < first.size(); ++i) first[i] = frames[i * channels];
            result = std::move(first);
        }
    }
    sf_close(file);
    return result;
}

}  // namespace tamberlo
