#pragma once
// The Paraformer recogniser: one utterance of 16 kHz mono audio (or an audio file) to plain
// text, or to text segments placed in time.
//
//     auto manager = ParaformerManager::load(ParaformerPrecision::int8);
//     std::string text = manager->transcribe(samples);
//     auto segments = manager->transcribeWithTimestamps(samples);
//
// A call runs the preprocessor, the encoder over the smallest length bucket that holds the
// features, the firing-weight model, integrate-and-fire and one decoder pass that reads one
// token per fired position. At most 512 feature frames (about 8 s) are transcribed: longer
// input is cut with a warning. The timed road places each token by its firing step and by
// the voiced runs of the audio's energy.
//
// One transcription at a time per manager (each public call holds the manager's lock);
// managers share nothing but read-only models. Nothing is kept between calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sonwright/asr/paraformer/ParaformerModels.hpp"

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

struct TimestampedSegment {
    double startTime = 0;  // seconds from the start of the audio, never negative
    double endTime = 0;
    std::string text;

    bool operator==(const TimestampedSegment&) const = default;
};

class ParaformerManager {
public:
    // The models must all be loaded (none null): ASRError.processingFailed names the first
    // that is missing.
    explicit ParaformerManager(ParaformerModels models);

    // ParaformerModels::downloadAndLoad, wrapped.
    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    const ParaformerModels& models() const { return models_; }

    // Throw ASRError.processingFailed when a model gives no usable output (the output is named),
    // and the runtime's errors unchanged. No token gives "" / an empty list.
    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);

    // ---- The timing road's pure steps ----------------------------------------------------

    // Steps whose running weight reaches `threshold` (1.0 is subtracted at each; one fire per
    // step at most).
    static std::vector<std::int64_t> cifWoHiddenFireIndices(std::span<const float> alphas, float threshold);
    // Root mean square of every whole hop of int(sampleRate × hopSec) samples; none when the
    // audio is not longer than one hop.
    static std::vector<float> energyEnvelope(std::span<const float> audio, std::int64_t sampleRate, double hopSec);
    // Mean over each value's neighbours within window / 2; unchanged for window ≤ 1 or ≥ count.
    static std::vector<float> smooth(std::span<const float> values, std::int64_t window);
    // The value at index clamp(int(q × (n − 1))) of the sorted values; 0 for none.
    static float percentile(std::span<const float> values, float q);

    // Segments for the decoded `pieces` from the frame weights `alphas` and the samples.
    static std::vector<TimestampedSegment> timedSegments(const std::vector<std::string>& pieces,
                                                         std::span<const float> alphas, std::span<const float> audio);

    // The first `count` rows of `dim` values of an encoder output [1, ≥ count, ≥ dim] (16-bit
    // rows widened); a smaller output is refused with ASRError.processingFailed naming `enc_out`.
    static std::vector<std::vector<float>> rows(const coreml::MLMultiArray& encOut, std::int64_t count,
                                                std::int64_t dim);

private:
    struct FrontHalf {
        std::int64_t frames = 0;                   // T, after truncation
        std::vector<std::vector<float>> rows;      // T encoder rows of 512
        std::vector<float> alphas;                 // T firing weights
        std::vector<std::vector<float>> embeddings;  // at most 128
    };

    FrontHalf runFrontHalf(std::span<const float> audio) const;
    std::shared_ptr<coreml::MLMultiArray> runPreprocessor(std::span<const float> audio) const;
    std::shared_ptr<coreml::MLMultiArray> runEncoder(const coreml::MLMultiArray& features, std::int64_t validLen,
                                                     std::int64_t bucket) const;
    std::vector<float> runCifAlphas(const std::shared_ptr<coreml::MLMultiArray>& encOut, std::int64_t validLen) const;
    std::vector<std::int64_t> runDecoder(const FrontHalf& front) const;
    std::vector<std::string> pieces(const std::vector<std::int64_t>& ids) const;

    ParaformerModels models_;
    mutable std::mutex mutex_;
};

}  // namespace sonwright
