/*
 * Decodes audio files through libsndfile into float samples. Opening validates the path, the
 * sample rate and the channel count, and derives a second length capped by what the file's size
 * can hold. Reading fills a buffer with separate channels by way of readInterleaved, which
 * advances the position and holds back an error that arrives together with good frames.
 */
#include "platform/AudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
#include <system_error>

namespace platform {

AudioFileError::AudioFileError(Kind kind, const std::filesystem::path& path, const std::string& reason)
    : KindedError(kind,
                  (kind == Kind::openFailed ? "The audio file \"" : "Reading the audio file \"") + path.string() +
                      (kind == Kind::openFailed ? "\" could not be opened: " : "\" failed: ") + reason,
                  {}, path) {}

// Owned through handle_, so the file is closed even when the constructor throws after sf_open, as
// it does when openedFormat rejects the file.
struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    // Zeroed because libsndfile expects the format field to be 0 when a file is opened for
    // reading.
    SF_INFO info{};
    ~Handle() {
        if (file) sf_close(file);
    }
};

namespace {

AudioFormat openedFormat(const std::filesystem::path& path, const SF_INFO& info) {
    if (info.samplerate <= 0)
        throw AudioFileError(AudioFileError::Kind::openFailed, path, "invalid sample rate " + std::to_string(info.samplerate));
    if (info.channels <= 0 || static_cast<unsigned>(info.channels) > AudioFormat::maxChannelCount)
        throw AudioFileError(AudioFileError::Kind::openFailed, path, "unsupported channel count " + std::to_string(info.channels));
    return *AudioFormat::makeStandard(info.samplerate, static_cast<std::uint32_t>(info.channels));
}

// Fewest bytes one frame can take in the file: exact for plain PCM, a generous bound for
// compressed formats (a lossless coder can squeeze silence to a fraction of a bit).
double minimumBytesPerFrame(const SF_INFO& info) {
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: return info.channels;
        case SF_FORMAT_PCM_16: return 2.0 * info.channels;
        case SF_FORMAT_PCM_24: return 3.0 * info.channels;
        case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4.0 * info.channels;
        case SF_FORMAT_DOUBLE: return 8.0 * info.channels;
        // Allows 64 frames per byte, so a 1000-byte compressed file may claim up to 64000 frames.
        default: return 1.0 / 64;
    }
}

}  // namespace

AudioFile::AudioFile(const std::filesystem::path& path)
    : path_(path), handle_(std::make_unique<Handle>()), processingFormat_(*AudioFormat::makeStandard(1, 1)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw AudioFileError(AudioFileError::Kind::openFailed, path, std::filesystem::exists(path, ec) ? "not a regular file" : "no such file");
    handle_->file = sf_open(path.c_str(), SFM_READ, &handle_->info);
    if (!handle_->file) throw AudioFileError(AudioFileError::Kind::openFailed, path, sf_strerror(nullptr));
    processingFormat_ = openedFormat(path, handle_->info);
    length_ = std::max<std::int64_t>(0, handle_->info.frames);
    const auto bytes = std::filesystem::file_size(path, ec);
    // The whole file size counts, headers included, so for PCM the bound errs on the high side: a
    // 1000-byte 16-bit stereo file claiming a million frames gets 1000 / 4 = 250. If the size
    // cannot be read the bound is 0, and so is plausibleLength_.
    const double bound = ec ? 0.0 : static_cast<double>(bytes) / minimumBytesPerFrame(handle_->info);
    plausibleLength_ = static_cast<double>(length_) <= bound ? length_ : static_cast<std::int64_t>(bound);
}

// Defined here because Handle is complete at this point, as deleting it requires.
AudioFile::~AudioFile() = default;

std::uint32_t AudioFile::readInterleaved(float* destination, std::uint32_t frames) {
    // Tested before the zero-frame return and not cleared here, so each later read throws the
    // stored error again. If decoding breaks after 300 of 1024 requested frames, this call returns
    // 300 and the next one throws.
    if (pendingError_) throw AudioFileError(AudioFileError::Kind::readFailed, path_, *pendingError_);
    if (frames == 0) return 0;
    const sf_count_t got = sf_readf_float(handle_->file, destination, frames);
    const int error = sf_error(handle_->file);
    if (got <= 0 && error != SF_ERR_NO_ERROR)
        throw AudioFileError(AudioFileError::Kind::readFailed, path_, sf_strerror(handle_->file));
    // A decoder that fails part-way hands over the frames before the fault: deliver them now
    // and report the fault on the next read, so it is not mistaken for the end of the file.
    if (error != SF_ERR_NO_ERROR) pendingError_ = sf_strerror(handle_->file);
    if (got < 0) return 0;
    position_ += got;
    return static_cast<std::uint32_t>(got);
}

std::uint32_t AudioFile::read(PCMBuffer& buffer, std::uint32_t frames) {
    if (!(buffer.format() == processingFormat_))
        throw AudioFileError(AudioFileError::Kind::readFailed, path_, "buffer is not in the processing format");
    frames = std::min(frames, buffer.frameCapacity());
    const std::uint32_t channels = channelCount();
    std::uint32_t got;
    if (channels == 1) {
        got = readInterleaved(buffer.floatChannelData(0), frames);
    } else {
        interleaved_.resize(std::size_t{frames} * channels);
        got = readInterleaved(interleaved_.data(), frames);
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* out = buffer.floatChannelData(c);
            // Channel c of frame i sits at i * channels + c: in stereo, channel 1 of frame 3 is
            // sample 7.
            for (std::uint32_t i = 0; i < got; ++i) out[i] = interleaved_[std::size_t{i} * channels + c];
        }
    }
    // Not reached when the read throws, which leaves the buffer's frame length as it was.
    buffer.setFrameLength(got);
    return got;
}

}  // namespace platform
