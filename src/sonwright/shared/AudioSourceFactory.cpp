/*
 * Streams an audio file through fixed-size buffers into a temporary file of mono floats, then maps
 * that file as a sample source. Each block is read interleaved, averaged to one channel, resampled
 * when the rates differ and written out; at the end of the input the resampler is drained as well.
 * Failures reach the caller as AudioSourceError, and the temporary file passes to the new source
 * only once the mapping exists. Copies of a source share one Storage, whose destructor removes the
 * file.
 */
#include "sonwright/shared/AudioSourceFactory.hpp"

#include "platform/AudioFile.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/MappedFile.hpp"
#include "platform/Resampler.hpp"
#include "platform/TemporaryFile.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace sonwright {

AudioSourceError AudioSourceError::failedToAllocateBuffer(const std::string& kind, std::int64_t requestedFrames) {
    std::string lower = kind;
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return processingFailed("Failed to allocate " + lower + " buffer (" + std::to_string(requestedFrames) + " frames)");
}

// The mapping and the file it came from; the file goes when the last source copy goes.
struct DiskBackedAudioSampleSource::Storage {
    explicit Storage(const std::filesystem::path& path) : file(path), mapping(path) {}
    ~Storage() { removeFile(); }
    void removeFile() const noexcept {
        // The error_code overload reports a failed removal without throwing, as the destructor
        // needs; a file that cleanup() already removed is no error to it.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
    std::filesystem::path file;
    platform::MappedFile mapping;
};

// The division drops an incomplete float at the end, so 10 bytes count as 2 samples. storage_ is
// declared before sampleCount_, so the mapping exists when its size is read.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(const std::filesystem::path& file)
    : storage_(std::make_shared<Storage>(file)),
      sampleCount_(static_cast<std::int64_t>(storage_->mapping.bytes().size()) / floatStride) {}

std::span<const std::byte> DiskBackedAudioSampleSource::mappedData() const { return storage_->mapping.bytes(); }

const std::filesystem::path& DiskBackedAudioSampleSource::fileURL() const { return storage_->file; }

void DiskBackedAudioSampleSource::cleanup() const { storage_->removeFile(); }

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    // The range counts samples while the mapping counts bytes, hence the factor floatStride:
    // sample 100 starts at byte 400.
    const auto range = clampedRange(sampleCount_, offset, count);
    if (range.length > 0)
        std::memcpy(destination, mappedData().data() + range.start * floatStride,
                    static_cast<std::size_t>(range.length) * sizeof(float));
}

namespace {

// The conversion's buffers, allocated once at their final sizes.
struct Blocks {
    std::vector<float> input;   // interleaved frames as read
    std::vector<float> mono;
    std::vector<float> output;  // resampled
    // Capacities rather than sizes are summed, so the figure covers reserved room and any growth
    // of the output during the resampler's calls.
    std::int64_t bytes() const {
        return static_cast<std::int64_t>((input.capacity() + mono.capacity() + output.capacity()) * sizeof(float));
    }
};

Blocks allocateBlocks(std::uint32_t channels, double inputRate, double outputRate) {
    const std::int64_t frames = AudioSourceFactory::blockFrames;
    // Rounded up so that a partial frame has room: 16384 frames from 44100 Hz to 16000 Hz give
    // 5944.3, so 5945, and 7993 floats are reserved below.
    const auto outputFrames = static_cast<std::int64_t>(std::ceil(outputRate * frames / inputRate));
    Blocks blocks;
    try {
        blocks.input.resize(static_cast<std::size_t>(frames) * channels);
        blocks.mono.resize(static_cast<std::size_t>(frames));
    } catch (const std::bad_alloc&) {
        throw AudioSourceError::failedToAllocateBuffer("Input", frames);
    }
    try {
        // Room for one block's output plus what the resampler may release from earlier input.
        blocks.output.reserve(static_cast<std::size_t>(std::max<std::int64_t>(outputFrames, 1024) + 2048));
    } catch (const std::bad_alloc&) {
        throw AudioSourceError::failedToAllocateBuffer("Output", outputFrames);
    }
    return blocks;
}

void mixToMono(const float* interleaved, std::uint32_t frames, std::uint32_t channels, float* mono) {
    if (channels == 1) {
        std::memcpy(mono, interleaved, std::size_t{frames} * sizeof(float));
        return;
    }
    // Averaging keeps the result within the range of the channels: 0.5 and -0.1 give 0.2.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) sum += interleaved[std::size_t{i} * channels + c];
        mono[i] = sum * scale;
    }
}

// Converts the whole file block by block into `out`; returns the samples written.
std::int64_t streamConvert(platform::AudioFile& file, platform::Resampler* resampler, platform::TemporaryFile& out,
                           std::int64_t& peakBytes) {
    const std::uint32_t channels = file.channelCount();
    Blocks blocks = allocateBlocks(channels, file.sampleRate(), resampler ? resampler->outputRate() : file.sampleRate());
    std::int64_t total = 0;
    auto emit = [&](const float* samples, std::size_t count) {
        if (count == 0) return;
        out.write(samples, count * sizeof(float));
        total += static_cast<std::int64_t>(count);
    };
    for (;;) {
        std::uint32_t got = 0;
        try {
            got = file.readInterleaved(blocks.input.data(), AudioSourceFactory::blockFrames);
        } catch (const platform::AudioFileError& error) {
            throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + error.what());
        }
        try {
            // No frames means the end of the input. finish() must still run then, or the samples
            // the resampler holds back would be missing from the end of the file.
            if (got == 0) {
                if (resampler) {
                    blocks.output.clear();
                    resampler->finish(blocks.output);
                    emit(blocks.output.data(), blocks.output.size());
                }
                peakBytes = std::max(peakBytes, blocks.bytes());
                return total;
            }
            mixToMono(blocks.input.data(), got, channels, blocks.mono.data());
            if (resampler) {
                // clear() keeps the capacity, so the reserved memory serves every block.
                blocks.output.clear();
                resampler->process({blocks.mono.data(), got}, blocks.output);
                emit(blocks.output.data(), blocks.output.size());
            } else {
                emit(blocks.mono.data(), got);
            }
        } catch (const platform::ResamplerError& error) {
            // Exceptions of other types pass through to makeDiskBackedSource, which logs and wraps
            // them.
            throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + error.what());
        }
        peakBytes = std::max(peakBytes, blocks.bytes());
    }
}

}  // namespace

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                   std::int64_t targetSampleRate) const {
    const auto started = std::chrono::steady_clock::now();
    try {
        if (targetSampleRate < 1)
            throw AudioSourceError::processingFailed("Invalid target sample rate " + std::to_string(targetSampleRate));
        platform::AudioFile audioFile(file);
        const auto outputRate = static_cast<double>(targetSampleRate);

        const auto path = platform::TemporaryFile::temporaryDirectory() /
                          ("sonwright-streaming-" + platform::TemporaryFile::randomUUID() + ".raw");
        // The optional lets creation have its own handler and message while the file object
        // outlives that try block.
        std::optional<platform::TemporaryFile> temporary;
        try {
            temporary.emplace(platform::TemporaryFile::create(path));
        } catch (const std::system_error&) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path.string());
        }

        std::optional<platform::Resampler> resampler;
        // At equal rates no resampler is made and the mono samples are written as they are.
        if (audioFile.sampleRate() != outputRate) {
            try {
                resampler.emplace(audioFile.sampleRate(), outputRate);
            } catch (const platform::ResamplerError&) {
                throw AudioSourceError::processingFailed("Unsupported audio format " +
                                                         audioFile.processingFormat().description() +
                                                         "; failed to create converter");
            }
        }
        logger.debug("Streaming conversion " + platform::formatRate(audioFile.sampleRate()) + "Hz×" +
                     std::to_string(audioFile.channelCount()) + "ch → " + platform::formatRate(outputRate) + "Hz×1ch");

        std::int64_t peakBytes = 0;
        std::int64_t written = 0;
        try {
            written = streamConvert(audioFile, resampler ? &*resampler : nullptr, *temporary, peakBytes);
        } catch (const std::exception& error) {
            logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            throw;
        }
        // The file has to be complete before it is mapped, since the source takes its sample count
        // from the mapped size.
        temporary->synchronizeAndClose();
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec) logger.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger.debug("Streaming audio total samples=" + std::to_string(written));

        // If mapping throws, Storage was never fully built and its destructor does not run, so
        // temporary must still own the file here; releasing it earlier would leave the file
        // behind.
        DiskBackedAudioSampleSource source(path);
        temporary->release();  // the source owns the file from here on
        // Reads are bounded by the mapped count, so a difference is logged and the source is still
        // returned.
        if (source.sampleCount() != written) {
            logger.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                           ", tracked=" + std::to_string(written) + "); continuing");
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        return {std::move(source), elapsed.count(), peakBytes};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        // Reached, for example, when the audio file cannot be opened or the result cannot be
        // mapped, as those calls have no handler of their own.
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

}  // namespace sonwright
