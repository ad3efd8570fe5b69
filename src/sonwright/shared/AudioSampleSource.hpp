#pragma once
// Where long audio is read from: a count of mono float samples and a way to copy any
// stretch of them. ArrayAudioSampleSource keeps them in memory; DiskBackedAudioSampleSource
// (AudioSourceFactory.hpp) maps them from a temporary file. Also AudioSource, the identity
// of a live input.
//
// Sources are immutable: copySamples may be called from several threads at once.

#include <cstdint>
#include <string_view>
#include <vector>

namespace sonwright {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount − offset) samples from `offset` (a negative offset counts
    // as 0) to the start of `destination`, which must have room for `count`. Copies nothing
    // when count ≤ 0 or offset ≥ sampleCount; never touches the rest of the destination.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    std::vector<float> samples;
};

// The stretch [start, start + length) that copySamples copies, or length 0.
struct SampleRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
};
SampleRange clampedRange(std::int64_t sampleCount, std::int64_t offset, std::int64_t count);

enum class AudioSource { microphone, system };

// The case name: "microphone" or "system".
constexpr std::string_view audioSourceName(AudioSource source) {
    return source == AudioSource::microphone ? "microphone" : "system";
}

}  // namespace sonwright
