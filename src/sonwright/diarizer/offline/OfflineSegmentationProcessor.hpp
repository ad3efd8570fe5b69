#pragma once
// Runs the powerset segmentation model over a whole recording: overlapping windows of
// windowDurationSeconds every samplesPerStep samples, up to 32 windows per prediction, each
// window's frames turned into normalised class log-probabilities and hard activity weights
// of three local speakers.
//
//     OfflineSegmentationProcessor processor;
//     auto output = processor.process(source, *models.segmentationModel, config,
//                                     [&](const SegmentationChunk& chunk) { queue.push(chunk);
//                                         return SegmentationChunkContinuation::proceed; });
//
// Window k starts at sample k × S for every k × S below the sample count, so the last
// windows reach past the end and are completed with zeros. Consecutive windows are built by
// sliding one buffer, so each sample is read from the source about once.
//
// Model interface: input "audio" Float32 [n, 1, W], n = 1 … 32 windows, W samples per
// window; output "segments" (else "log_probs", else the first array output) [n, F, C], or
// [F, C] for one window, of class scores (any numeric type, converted). F and C are the
// model's; class k stands for the local speakers of powersetTable()[min(k, 7)].
//
// A value record; copies share one pool of input arrays: one process call at a time per
// processor and its copies.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class ANEMemoryOptimizer;
class AudioSampleSource;
struct OfflineDiarizerConfig;

// The chunk handler's answer: keep handing it windows, or hand it no more.
enum class SegmentationChunkContinuation { proceed, stop };

using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

struct OfflineSegmentationProcessor {
    static constexpr std::int64_t maxWindowsPerBatch = 32;
    static constexpr std::int64_t localSpeakerCount = 3;
    static constexpr std::int64_t powersetSize = 8;

    AppLogger logger{"OfflineSegmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    // Class -> its local speakers: none; 0; 1; 2; 0 and 1; 0 and 2; 1 and 2; 0, 1 and 2.
    std::vector<std::vector<int>> powerset;

    OfflineSegmentationProcessor();

    // The segmentation of `audioSource` (mono samples at config.segmentation.sampleRate).
    // Reads the window, the rate, samplesPerStep() and speechOnsetThreshold of `config`.
    // `chunkHandler`, when given, is called on this thread with each window in order until it
    // answers stop; the segmentation goes on regardless.
    // Throws OfflineDiarizationError: noSpeechDetected for a source without samples;
    // invalidConfiguration for a window or step outside 1 … maxSamplesPerWindow samples;
    // processingFailed for an output that is missing ("Segmentation model missing expected
    // multiarray output. Available: [...]"), of another rank ("Unexpected segmentation output
    // shape [...]") or with more windows or fewer values than the batch needs.
    // DiarizerError memoryAllocationFailed, the source's and the model's errors unchanged;
    // CancellationError when `stop` is requested (checked before the first batch and before
    // and after each prediction). Nothing is returned after an error.
    SegmentationOutput process(const AudioSampleSource& audioSource, const coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const SegmentationChunkHandler& chunkHandler = {},
                               std::stop_token stop = {}) const;

private:
    static void emitProfileLog(std::string_view line);
};

}  // namespace sonwright
