#pragma once
// Long audio kept out of ordinary memory: AudioSourceFactory converts an audio file, block by
// block, to mono 32-bit float samples at a target rate, writes them to a temporary file
// "sonwright-streaming-<UUID>.raw" (headerless, native byte order) in the temporary folder
// and maps it as a DiskBackedAudioSampleSource.
//
// The temporary file belongs to the source: copies of a source share it, cleanup() removes it
// at once, and it is removed in any case when the last copy ends. A failed conversion
// leaves no file behind. Sources are immutable and may be read from several threads; the
// factory keeps no state between calls.

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/AudioSourceError.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

namespace platform {
class MappedFile;
}

namespace sonwright {

class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    static constexpr std::int64_t floatStride = 4;

    // Maps `file` (headerless floats) and takes ownership of it: the file is removed when the
    // last copy of this source ends. Throws std::system_error when it cannot be mapped.
    explicit DiskBackedAudioSampleSource(const std::filesystem::path& file);

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    std::span<const std::byte> mappedData() const;
    const std::filesystem::path& fileURL() const;
    // Removes the file now (failures ignored); the mapped samples stay readable.
    void cleanup() const;

private:
    struct Storage;
    std::shared_ptr<Storage> storage_;
    std::int64_t sampleCount_ = 0;
};

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration = 0;          // wall-clock seconds of the whole call
        std::int64_t peakBufferBytes = 0; // the most bytes the conversion's buffers held at once
    };

    // Throws AudioSourceError (processingFailed) for a file that cannot be read or converted,
    // for a target rate below 1, and when the temporary file cannot be written or mapped.
    Result makeDiskBackedSource(const std::filesystem::path& file, std::int64_t targetSampleRate) const;

    static constexpr std::uint32_t blockFrames = 16384;

private:
    AppLogger logger{"AudioSourceFactory"};
};

}  // namespace sonwright
