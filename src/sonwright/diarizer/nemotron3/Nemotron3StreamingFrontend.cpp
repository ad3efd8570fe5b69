/*
 * Turns a sample stream into overlapping mel chunks. append() only buffers; nextChunk() calls
 * computeMel() to extend the mel cache, then cuts a core with its contexts, so callers repeat it
 * until it returns none. Positions count from the start of the stream, and audioStart_ and
 * melCacheStart_ map them to the trimmed buffers. After a call with `final`, reset() must come
 * before new audio, because tail frames computed over zeros are not computed again.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3StreamingFrontend.hpp"

#include <algorithm>

#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

namespace {

// Frame F covers samples F × 160 − 256 up to, but not including, F × 160 + 256.
constexpr std::int64_t hop = 160;
constexpr std::int64_t halfFFT = 256;
constexpr std::int64_t windowLength = 400;

}  // namespace

// The analyser gets pre-emphasis 0 because computeMel() already applies it; otherwise it would act
// twice.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(const Nemotron3Config& config)
    : config_(config), mel_(makeMel(0.0f)) {}

// Defaulted here, where AudioMelSpectrogram is complete, as the unique_ptr member needs for
// deletion.
Nemotron3StreamingFrontend::~Nemotron3StreamingFrontend() = default;
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept = default;
Nemotron3StreamingFrontend& Nemotron3StreamingFrontend::operator=(Nemotron3StreamingFrontend&&) noexcept = default;

std::unique_ptr<AudioMelSpectrogram> Nemotron3StreamingFrontend::makeMel(float preemph) {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 2 * halfFFT, hop, windowLength, preemph, 1,
                                                 AudioMelSpectrogram::defaultLogFloor,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    audioStart_ = 0;
    samplesReceived_ = 0;
    melCache_.clear();
    melCacheStart_ = 0;
    melFramesComputed_ = 0;
    nextCoreMel_ = 0;
}

// Keeps audioStart_ + audio_.size() equal to samplesReceived_, which computeMel() relies on for
// indexing.
void Nemotron3StreamingFrontend::append(std::span<const float> samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

std::int64_t Nemotron3StreamingFrontend::cachedMelFrames() const {
    return static_cast<std::int64_t>(melCache_.size()) / config_.melFeatures;
}

void Nemotron3StreamingFrontend::computeMel(bool final) {
    const std::int64_t n = samplesReceived_;
    std::int64_t target = 0;
    if (final) {
        if (n >= 1) target = (n + 2 * halfFFT - windowLength) / hop + 1;
    } else if (n >= halfFFT) {
        // For 16000 samples this gives 15744 / 160 + 1 = 99 frames, and the final formula 16112 /
        // 160 + 1 = 101; the last two reach past the end and see zeros there.
        target = (n - halfFFT) / hop + 1;
    }
    if (melFramesComputed_ >= target) return;

    // The stream samples of frames F … target − 1, pre-emphasised, zeros outside the stream.
    const std::int64_t first = melFramesComputed_ * hop - halfFFT;
    const std::int64_t last = (target - 1) * hop + halfFFT;  // one past the end
    window_.assign(at(last - first), 0.0f);
    const auto sample = [&](std::int64_t g) { return audio_[at(g - audioStart_)]; };
    for (std::int64_t g = std::max<std::int64_t>(first, 0); g < std::min(last, n); ++g) {
        window_[at(g - first)] = g == 0 ? sample(0) : sample(g) - preemph_ * sample(g - 1);
    }
    const auto frames = mel_->computeFlatTransposed(window_, 0, AudioMelSpectrogram::PaddingMode::prePadded,
                                                    target - melFramesComputed_);
    melCache_.insert(melCache_.end(), frames.mel.begin(),
                     frames.mel.begin() + (target - melFramesComputed_) * config_.melFeatures);
    melFramesComputed_ = target;

    // Keep one sample before the next window for its pre-emphasis.
    const std::int64_t keepFrom = std::min(std::max<std::int64_t>(target * hop - halfFFT - 1, 0), n);
    if (keepFrom > audioStart_) {
        audio_.erase(audio_.begin(), audio_.begin() + (keepFrom - audioStart_));
        audioStart_ = keepFrom;
    }
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
    computeMel(final);
    const std::int64_t s = config_.subsamplingFactor, width = config_.melFeatures;
    const std::int64_t lcMel = config_.chunkLeftContext * s, coreMel = config_.chunkLen * s;
    const std::int64_t rcMel = config_.chunkRightContext * s;
    const std::int64_t core = nextCoreMel_, computed = melFramesComputed_;
    // A final call accepts a short core and a missing look-ahead, as long as one frame is left.
    if (final ? core >= computed : computed < core + coreMel + rcMel) return std::nullopt;

    const std::int64_t coreEnd = std::min(core + coreMel, computed);
    Nemotron3Chunk chunk;
    chunk.rightOffset = std::min(computed - coreEnd, rcMel);
    // The first chunk has no left context, so its core starts at row 0 of the features. Rows from
    // chunk.length on stay zero.
    chunk.leftOffset = std::min(core, lcMel);
    const std::int64_t start = core - chunk.leftOffset;
    chunk.length = coreEnd + chunk.rightOffset - start;
    chunk.features.assign(at(config_.chunkMelFrames() * width), 0.0f);
    std::copy_n(melCache_.begin() + (start - melCacheStart_) * width, chunk.length * width, chunk.features.begin());

    nextCoreMel_ = coreEnd;
    // The next chunk starts at most lcMel frames before coreEnd, so older frames can go; the
    // look-ahead stays, as it becomes the next core.
    if (const std::int64_t keepFrom = coreEnd - lcMel; keepFrom > melCacheStart_) {
        melCache_.erase(melCache_.begin(), melCache_.begin() + (keepFrom - melCacheStart_) * width);
        melCacheStart_ = keepFrom;
    }
    return chunk;
}

}  // namespace sonwright
