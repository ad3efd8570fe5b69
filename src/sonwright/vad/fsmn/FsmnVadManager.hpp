#pragma once
// The FSMN voice activity detector: speech segments, in milliseconds, of a whole recording of
// 16 kHz mono audio.
//
//     auto detector = FsmnVadManager::load();            // fetches the models when needed
//     auto segments = detector->detect(samples);         // [{startMs, endMs}, ...]
//
// The preprocessor turns the waveform into one feature frame per 10 ms (160 samples), the
// scorer gives each frame a silence probability, and FsmnVadDecision turns those into
// segments. Long audio is scored in chunks of 488,320 samples (30.52 s) that overlap by two
// frames; the scorer sees the features padded with zeros to 512, 1,024, 2,048 or 3,072 frames.
//
// Thread safety: a serialized object; detections on one detector run one at a time. The
// models may be shared with other detectors.
//
// Errors: ASRError processingFailed when a model output is missing or does not fit; the
// runtime's MLModelError and AudioConverterError pass through unchanged. A failed detection
// returns nothing and leaves the detector as it was.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/vad/fsmn/FsmnVadModels.hpp"
#include "sonwright/vad/fsmn/FsmnVadSegment.hpp"

namespace sonwright {

class FsmnVadManager {
public:
    static constexpr std::int64_t chunkSamples = 488'320;  // 30.52 s: at most 3,052 frames
    static constexpr std::int64_t samplesPerFrame = 160;   // 10 ms at 16 kHz
    static constexpr std::int64_t overlapFrames = 2;
    static constexpr std::int64_t featureSize = 400;       // values per feature frame
    // The scorer's input lengths in frames, smallest first.
    static constexpr std::int64_t scorerLengths[] = {512, 1'024, 2'048, 3'072};

    explicit FsmnVadManager(FsmnVadModels models);
    FsmnVadManager(const FsmnVadManager&) = delete;
    FsmnVadManager& operator=(const FsmnVadManager&) = delete;

    // FsmnVadModels::download without forcing, FsmnVadModels::load of its folder, and a
    // detector over them. Blocks; throws what those throw.
    static std::unique_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = {});

    const FsmnVadModels& models() const { return models_; }

    // Speech of a whole audio file, converted to 16 kHz mono first (AudioConverterError).
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioFile);
    // Speech of 16 kHz mono samples (nominally -1 to 1; nothing converts or checks them). No
    // samples give no segments.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);

private:
    std::vector<float> silenceProbabilities(std::span<const float> audio) const;
    std::vector<float> chunkSilence(std::span<const float> chunk) const;

    const FsmnVadModels models_;
    std::mutex mutex_;
};

}  // namespace sonwright
