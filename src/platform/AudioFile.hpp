#pragma once
// Reads an audio file of any format the installed libsndfile decodes (WAV, FLAC, Ogg
// Vorbis/Opus, MP3, AIFF, CAF, ...), block by block, as 32-bit float samples in [-1, 1].
//
// One object per open file; not safe for concurrent use. Errors are AudioFileError naming the
// file and the reason.

#include "platform/AudioFormat.hpp"
#include "platform/KindedError.hpp"
#include "platform/PCMBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

enum class AudioFileErrorKind { openFailed, readFailed };

class AudioFileError : public KindedError<AudioFileErrorKind> {
public:
    AudioFileError(Kind kind, const std::filesystem::path& path, const std::string& reason);
    const std::filesystem::path& path() const { return location(); }
};

class AudioFile {
public:
    // Opens `path` for reading; throws AudioFileError (openFailed) when the file is missing, not
    // audio, truncated before its first samples, or declares a rate or channel count no
    // format can hold.
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // 32-bit float, one buffer per channel, at the file's own rate and channel count.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    double sampleRate() const { return processingFormat_.sampleRate(); }
    std::uint32_t channelCount() const { return processingFormat_.channelCount(); }
    // Frames the header declares.
    std::int64_t length() const { return length_; }
    std::int64_t framePosition() const { return position_; }
    // The declared length, but never more frames than the file's bytes could encode: the
    // amount worth reserving up front, whatever the header claims.
    std::int64_t plausibleLength() const { return plausibleLength_; }

    // Reads up to min(frames, buffer capacity) frames into `buffer` (which must be in the
    // processing format) and sets its frame length. Returns the frames read: 0 at the end.
    // Throws AudioFileError (readFailed) when the decoder reports an error; frames decoded
    // before a fault are returned first and the fault is thrown by the next read.
    std::uint32_t read(PCMBuffer& buffer, std::uint32_t frames);
    // Reads up to `frames` frames, interleaved, into `destination`.
    std::uint32_t readInterleaved(float* destination, std::uint32_t frames);

private:
    struct Handle;
    std::filesystem::path path_;
    std::unique_ptr<Handle> handle_;
    AudioFormat processingFormat_;
    std::int64_t length_ = 0;
    std::int64_t plausibleLength_ = 0;
    std::int64_t position_ = 0;
    std::vector<float> interleaved_;
    std::optional<std::string> pendingError_;
};

}  // namespace platform
