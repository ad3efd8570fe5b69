#pragma once
// The LS-EEND front end of one stream: audio at any rate in, model inputs out, one chunk at
// a time. Audio is converted to the model's rate, turned into log10 mel frames (pre-padded
// framing, periodic Hann window, natural log of the mel power clamped at 1e-10, scaled by
// log10Scale), normalised by the running mean of every frame since the start or the last
// reset, and cut into overlapping windows of melFrames frames. Each emitted chunk fills the
// one LSEENDInput the provider owns (which also owns the model's recurrent state) with its
// features, the decoder mask window and the warm-up count: the first chunk of a stream masks
// its first convDelay output frames, later chunks none.
//
//     LSEENDFeatureProvider provider(model->metadata());
//     provider.enqueueAudio(samples, 48000.0, true);
//     while (auto* input = provider.emitNextChunk()) append(model->predict(*input));
//     provider.drainRightContextWithSilence(true);  // end of stream: the last frames out
//
// Snapshots capture everything, the recurrent state included, so that a trial (a speaker
// enrollment) can be undone with rollback.
//
// Thread safety: every public operation holds the provider's lock for its whole duration.
// The input emitNextChunk returns is shared and unguarded once the call returns: run the
// model on it before emitting again, from one thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sonwright/diarizer/lseend/LSEENDInput.hpp"
#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"
#include "sonwright/diarizer/lseend/LSEENDState.hpp"
#include "sonwright/diarizer/lseend/StreamingChunkQueue.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"

namespace sonwright {

class LSEENDFeatureProvider {
public:
    // Everything a provider needs to continue from one moment of its stream. Handed over,
    // never copied (it owns a state).
    struct Snapshot {
        LSEENDState state;  // an independent deep copy
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    // log10(e) as a 32-bit float, one unit in the last place below the nearest one
    // (bit pattern 0x3EDE5BD8).
    static constexpr float log10Scale = 0.43429446f;

    // A fresh stream, or the stream of `snapshot`. Throws LSEENDError initializationFailed for
    // a geometry LSEENDMetadata::validate() refuses, and the errors of LSEENDInput.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);

    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Queues mono samples at `sampleRate` Hz (absent: already at the model's rate, never
    // resampled); an empty span queues nothing. With `eagerPreprocessing` the whole chunks
    // are turned into mel frames at once. Throws the converter's errors, with nothing queued.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Reads and converts the whole file (before taking the lock), queues and preprocesses it;
    // returns the number of samples queued. Throws the converter's errors, with nothing queued.
    std::int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Ends the stream: appends the silence that brings the last real frames out of the
    // network (the right half of the last window, the model's right context and its
    // convolution delay), then rounds the audio up to a whole chunk; with `flush` the audio
    // is preprocessed at once.
    void drainRightContextWithSilence(bool flush);

    // The next chunk written into the provider's input, or null when no whole window is
    // ready. Throws LSEENDError invalidInputSize when a window does not fit the input (it is
    // consumed then).
    LSEENDInput* emitNextChunk();

    // Throws ANEMemoryUtils::ANEMemoryError when the state cannot be copied.
    Snapshot takeSnapshot() const;
    // Back to `snapshot`; with `keepingState` the model's current state stays, otherwise the
    // snapshot's state replaces it (the input re-binds its outputs to it).
    void rollback(Snapshot snapshot, bool keepingState);
    // Back to a fresh stream without reallocating: queues, normalisation and the recurrent
    // state (zeroed in place, so the model's output bindings stay).
    void reset();

    // Chunks whose feature windows are complete; audio not yet preprocessed is not counted.
    std::int64_t readyChunks() const;
    // Always true: no operation of the provider changes it.
    bool isRightContextEmpty() const { return isRightContextEmpty_; }

    // Fixed by the metadata.
    const std::vector<float>& decoderMask() const { return decoderMask_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    std::int64_t chunkFrames() const { return chunkFrames_; }
    std::int64_t nMels() const { return nMels_; }
    const AudioConverter& converter() const { return converter_; }

private:
    void processAudioQueue();
    void normalise(std::span<float> frames);

    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    std::vector<float> melScratch_;  // the frames of one intake, reused
    mutable std::mutex lock_;
    bool isRightContextEmpty_ = true;
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_;
    std::int64_t chunkFrames_;
    std::int64_t nMels_;
};

}  // namespace sonwright
