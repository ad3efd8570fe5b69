/*
 * Turns audio into the normalised mel windows and decoder masks the network takes, one chunk at a
 * time. Samples wait in audioQueue_; processAudioQueue turns its whole chunks into mel frames,
 * subtracts a running mean and appends them to melQueue_, from which emitNextChunk fills the
 * single reused input_. Queues, running mean, mask position and network state describe one stream,
 * so snapshots, rollback and reset handle them together under lock_.
 */
#include "sonwright/diarizer/lseend/LSEENDFeatureProvider.hpp"

#include <algorithm>
#include <cstring>

#include "sonwright/diarizer/lseend/LSEENDError.hpp"

namespace sonwright {

namespace {

StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

// One audio chunk yields exactly one mel chunk: with hop 80, subsampling 10 and chunkSize 5, 4,000
// samples become 50 mel frames.
StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

// convDelay zeros followed by chunkSize ones; emitNextChunk slides a window of chunkSize along it
// and stays on the ones at the end.
std::vector<float> maskFor(const LSEENDMetadata& m) {
    std::vector<float> mask(static_cast<std::size_t>(m.convDelay + m.chunkSize), 1.0f);
    std::fill_n(mask.begin(), m.convDelay, 0.0f);
    return mask;
}

}  // namespace

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : melSpectrogram_(metadata.validated().sampleRate, metadata.nMels, metadata.nFFT(), metadata.hopLength,
                      metadata.winLength, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(metadata.sampleRate)),
      melQueue_(restoringFrom ? std::move(restoringFrom->melQueue) : melQueueFor(metadata)),
      audioQueue_(restoringFrom ? std::move(restoringFrom->audioQueue) : audioQueueFor(metadata)),
      cmnMean_(restoringFrom ? std::move(restoringFrom->cmnMean)
                             : std::vector<float>(static_cast<std::size_t>(metadata.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      decoderMask_(maskFor(metadata)),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels) {
    std::optional<LSEENDState> state;
    if (restoringFrom) state = std::move(restoringFrom->state);
    input_ = std::make_unique<LSEENDInput>(metadata, std::move(state));
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard lock(lock_);
    // Without a rate the samples are taken to be at the model's rate already.
    if (!sampleRate) {
        audioQueue_.append(samples);
    } else if (!samples.empty()) {
        if (*sampleRate == converter_.targetFormat().sampleRate()) {
            audioQueue_.append(samples);
        } else {
            // Conversion comes before the append, so a rate that does not convert throws with the
            // queue unchanged.
            const auto converted = converter_.resample(samples, *sampleRate);
            audioQueue_.append(converted);
        }
    }
    if (eagerPreprocessing) processAudioQueue();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    const auto samples = converter_.resampleAudioFile(file);
    std::lock_guard lock(lock_);
    audioQueue_.append(samples);
    processAudioQueue();
    // Counts samples after conversion to the model's rate, not those in the file.
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard lock(lock_);
    // Covers half an FFT window, the mel context and the network's delay: hop 80, contextSize 7,
    // convDelay 9, subsampling 10 and an nFFT of 512 give 80 × 97 + 256 = 8,016 samples.
    audioQueue_.append(flushSampleCount_, 0.0f);
    const std::int64_t chunk = audioQueue_.chunkFloats;
    const std::int64_t remainder = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats) % chunk;
    // Fills up the last chunk so no real audio stays behind in a partial one. With chunks of 4,000
    // and a remainder of 1,000 it adds 3,000; the outer modulo turns a remainder of 0 into no
    // padding rather than a full chunk.
    audioQueue_.append((chunk - remainder) % chunk, 0.0f);
    if (flush) processAudioQueue();
}

// Takes no lock itself; callers hold lock_.
void LSEENDFeatureProvider::processAudioQueue() {
    const auto audio = audioQueue_.popAllChunks();
    if (!audio) return;
    // Pre-padded framing: the span of k chunks yields exactly k × chunkSize × subsampling frames.
    melSpectrogram_.computePrePaddedFrameMajor(*audio, 0.0f, melScratch_);
    normalise(melScratch_);
    melQueue_.append(melScratch_);
}

// Subtracts each band's mean over all frames since the last reset, the current one included. Band
// values 2, 4, 6 after scaling have means 2, 3, 4 and come out as 0, 1, 2, so a stream's first
// frame is all zeros. Each frame must pass through once and in order, as the mean carries over
// between calls.
void LSEENDFeatureProvider::normalise(std::span<float> frames) {
    const auto bands = static_cast<std::size_t>(nMels_);
    float* mean = cmnMean_.data();
    for (std::size_t start = 0; start + bands <= frames.size(); start += bands) {
        float* frame = frames.data() + start;
        ++cmnCount_;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        for (std::size_t m = 0; m < bands; ++m) {
            const float value = frame[m] * log10Scale;
            mean[m] += (value - mean[m]) * weight;
            frame[m] = value - mean[m];
        }
    }
}

// Returns the same input_ each time, so a chunk must be used before the next call overwrites it.
LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard lock(lock_);
    processAudioQueue();
    const auto window = melQueue_.popNextChunk();
    if (!window) return nullptr;

    const auto maskLength = static_cast<std::int64_t>(decoderMask_.size());
    // With convDelay 9 and 5 frames per chunk the mask has 14 entries, and end goes 5, 10, 14, 14.
    // The windows hold 5, 4, 0 and 0 zeros, which is exactly the warm-up count computed below.
    const std::int64_t end = std::min(maskLength, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const std::span<const float> mask(decoderMask_.data() + (end - chunkFrames_), static_cast<std::size_t>(chunkFrames_));
    const std::int64_t warmup = std::min(chunkFrames_, maskLength - end);

    LSEENDInput::fill(*input_->decoderMask(), mask);
    LSEENDInput::fill(*input_->melFeatures(), *window);
    input_->setWarmupFrames(warmup);
    return input_.get();
}

// The mask itself never changes, so its position is enough; the input's mel and mask arrays are
// refilled for each chunk.
LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard lock(lock_);
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard lock(lock_);
    // With keepingState the queues, mean and mask position go back while the network state stays
    // where it is.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    // Assignment reuses the buffers' room where it suffices.
    melQueue_ = snapshot.melQueue;
    audioQueue_ = snapshot.audioQueue;
    cmnMean_ = snapshot.cmnMean;
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard lock(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard lock(lock_);
    return melQueue_.readyChunks();
}

}  // namespace sonwright
