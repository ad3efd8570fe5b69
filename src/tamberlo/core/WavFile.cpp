/*
 * Writes samples as a float WAVE file through libsndfile, and reads the first channel of an audio
 * file back block by block.
 */
#include "tamberlo/core/WavFile.hpp"

#include <sndfile.h>

#include <algorithm>

#include "platform/AudioFile.hpp"
#include "platform/PCMBuffer.hpp"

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
    // Closing comes first in the expression, so the file is closed even after a short write, and a
    // failed close also gives false.
    return sf_close(file) == 0 && written;
}

std::optional<std::vector<float>> WavFile::readFirstChannel(const std::filesystem::path& path) {
    constexpr std::uint32_t blockFrames = 65536;
    try {
        platform::AudioFile file(path);
        auto block = platform::PCMBuffer::make(file.processingFormat(), blockFrames);
        if (!block) return std::nullopt;
        std::vector<float> samples;
        // A negative length is raised to 0, since the cast would turn it into a huge reservation.
        samples.reserve(static_cast<std::size_t>(std::max<std::int64_t>(file.plausibleLength(), 0)));
        while (const std::uint32_t frames = file.read(*block, blockFrames)) {
            const float* first = block->floatChannelData(0);
            samples.insert(samples.end(), first, first + frames);
        }
        return samples;
    } catch (const platform::AudioFileError&) {
        // Other exceptions, such as a failed allocation, pass through to the caller.
        return std::nullopt;
    }
}

}  // namespace tamberlo
