#pragma once
// The streaming diarizer: who spoke when in 16 kHz mono audio, chunk by chunk, against a
// speaker database that outlasts the calls, so speaker ids stay stable from one block of a
// live stream to the next.
//
//     DiarizerManager diarizer({.clusteringThreshold = 0.7f});
//     diarizer.initialize(DiarizerModels::download());
//     auto result = diarizer.performCompleteDiarization(samples);
//     for (const auto& turn : result.segments) use(turn.speakerId, turn.startTimeSeconds, turn.endTimeSeconds);
//
//     // A live stream: each block with its position in the stream.
//     diarizer.performCompleteDiarization(block, 16'000, secondsSoFar);
//
// Each chunk (ten seconds by default) goes through the powerset segmentation (up to three
// local speakers), one masked embedding per local speaker with enough clean frames, the
// speaker database's online assignment, and the cutting of each labelled local speaker's
// frames into turns (ChunkSpeakerTurns).
//
// Thread safety: none; the owner makes one call at a time on an instance (the models may be
// shared with other diarizers). Errors: DiarizerError; the models' errors pass through
// unchanged. A failed call returns nothing, but speakers the database created or updated in
// its earlier chunks stay.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sonwright/diarizer/clustering/Speaker.hpp"
#include "sonwright/diarizer/clustering/SpeakerManager.hpp"
#include "sonwright/diarizer/core/AudioValidation.hpp"
#include "sonwright/diarizer/core/ChunkGeometry.hpp"
#include "sonwright/diarizer/core/DiarizationResult.hpp"
#include "sonwright/diarizer/core/DiarizerConfig.hpp"
#include "sonwright/diarizer/core/DiarizerModels.hpp"
#include "sonwright/diarizer/segmentation/SegmentationProcessor.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class EmbeddingExtractor;

class DiarizerManager {
public:
    // Called with the fraction of the audio done, in [0, 1], on the caller's thread.
    using ProgressHandler = std::function<void(double fraction)>;

    static constexpr std::int64_t sampleRate = 16'000;
    // Samples the segmentation model analyses per chunk, whatever the configured chunk size.
    static constexpr std::int64_t segmentationInputLength = ChunkGeometry::maxChunkSize;

    // No models yet; an empty speaker database (next id 1) whose thresholds derive from the
    // configuration: speaker 1.2 × clusteringThreshold, embedding 0.8 × clusteringThreshold.
    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());
    ~DiarizerManager();
    DiarizerManager(const DiarizerManager&) = delete;
    DiarizerManager& operator=(const DiarizerManager&) = delete;

    // Takes the models and a new embedding extractor over their embedding model (in place of
    // any earlier one). May be called again with other models. Throws DiarizerError
    // processingFailed, changing nothing, when either model is missing.
    void initialize(const DiarizerModels& models);
    // Drops the models: the manager is unavailable until initialize. The extractor and the
    // speaker database stay.
    void cleanup();

    bool isAvailable() const { return models_.has_value(); }
    // The present models' segmentation model; null when unavailable.
    std::shared_ptr<coreml::MLModel> segmentationModel() const;

    const DiarizerConfig& config() const { return config_; }
    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor);
    // The persistent speaker database; callers may reset, edit or replace it between calls.
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }

    // AudioValidation's checks.
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    bool validateEmbedding(std::span<const float> embedding) const;

    // Seeds the database with known speakers; ids already present are left as they are, and
    // permanent speakers are never overwritten.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One raw (not normalised) 256-value embedding of the first ten seconds of `samples`
    // (shorter audio is repeated to ten seconds). Throws DiarizerError notInitialized without
    // models or extractor; processingFailed when the segmentation model does not declare its
    // frame count ("Cannot determine segmentation frame count from model output shape");
    // embeddingExtractionFailed when no embedding comes back.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Diarizes `samples` chunk by chunk and returns every chunk's turns, chunk after chunk,
    // each chunk's by start time; turns of overlapping chunks are all kept. `sampleRate`
    // drives the chunk arithmetic (the models take 16 kHz); `atTime` seconds are added to
    // every time (the block's place in a longer stream). `progressHandler` gets
    // min(chunk start + step, total) ÷ total after each chunk and 1.0 at the end (also for no
    // audio). With config().debugMode the result also carries the speaker database (every id
    // with its current embedding) and the stage timings. Throws DiarizerError notInitialized
    // ("Diarization system not initialized. Call initialize() first.") without models,
    // processingFailed for a chunk geometry that cannot run (ChunkGeometry::make) or an
    // atTime that is not finite, before any chunk, and the chunk pipeline's errors.
    DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                                 std::int64_t sampleRate = DiarizerManager::sampleRate,
                                                 double atTime = 0.0, const ProgressHandler& progressHandler = {});

private:
    // The stage times of one chunk, in seconds.
    struct ChunkTimings {
        double segmentationSeconds = 0.0;
        double embeddingSeconds = 0.0;
        double clusteringSeconds = 0.0;
    };
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> turns;
        ChunkTimings timings;
    };

    // One chunk into speaker turns: segmentation of the zero-padded `chunkBuffer` (resized to
    // chunkSize when it differs), the masked embeddings, the database's labels and the turns.
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, std::int64_t sampleRate,
                                                std::int64_t chunkSize, std::vector<float>& chunkBuffer);
    // The database id of each local speaker with more than minActiveFramesCount frames and a
    // usable embedding; "" for the others and when the database assigns nobody.
    std::vector<std::string> assignLocalSpeakers(const std::vector<std::vector<float>>& embeddings,
                                                 const std::vector<float>& activities);

    AppLogger logger_{"Diarizer"};
    const DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    SpeakerManager speakerManager_;
};

}  // namespace sonwright
