#pragma once
// The Nemotron 3 diarizer's streaming mel front end: buffers 16 kHz samples, computes each
// mel frame once its whole FFT window has arrived (pre-emphasis applied here, across calls),
// and cuts a chunk once its core and its whole look-ahead are there; at the end of a stream
// the tail frames and chunk follow. Keeps only the samples and mel frames still needed, so
// memory stays bounded on long streams. Frames match a complete computation of the same
// samples. One caller at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3FeatureLoader.hpp"

namespace sonwright {

class AudioMelSpectrogram;

class Nemotron3StreamingFrontend {
public:
    explicit Nemotron3StreamingFrontend(const Nemotron3Config& config);
    ~Nemotron3StreamingFrontend();
    Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept;
    Nemotron3StreamingFrontend& operator=(Nemotron3StreamingFrontend&&) noexcept;

    // The mel analyser every Nemotron 3 front end uses; `preemph` 0 when the caller applies it.
    static std::unique_ptr<AudioMelSpectrogram> makeMel(float preemph);

    void reset();
    void append(std::span<const float> samples);
    // Computes the frames the samples allow: those whose window has fully arrived, or with
    // `final` every frame a complete computation of the samples has.
    void computeMel(bool final);
    // The next chunk after computeMel(final); none while the next chunk's look-ahead is
    // incomplete (or, with `final`, when every frame has been handed out).
    std::optional<Nemotron3Chunk> nextChunk(bool final);

    std::int64_t samplesReceived() const { return samplesReceived_; }
    std::int64_t melFramesComputed() const { return melFramesComputed_; }
    // Samples and mel frames held at the moment.
    std::int64_t bufferedSamples() const { return static_cast<std::int64_t>(audio_.size()); }
    std::int64_t cachedMelFrames() const;

private:
    Nemotron3Config config_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    float preemph_ = 0.97f;
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
    std::vector<float> window_;  // scratch of computeMel
};

}  // namespace sonwright
