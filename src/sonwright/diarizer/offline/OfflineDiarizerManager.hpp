#pragma once
// The offline (whole-recording) speaker diarizer: who spoke when in a recording, found by
// looking at all of it at once.
//
//     OfflineDiarizerManager diarizer(OfflineDiarizerConfig::defaultConfig().withSpeakersExactly(2));
//     diarizer.prepareModels();                        // download, compile, load, warm up
//     auto result = diarizer.process(std::filesystem::path("meeting.wav"));
//     for (const auto& turn : result.segments) use(turn.speakerId, turn.startTimeSeconds, turn.endTimeSeconds);
//
// A run has two phases. prepare… segments the audio into overlapping windows on one worker
// thread while a second worker embeds each window's local speakers as soon as it arrives
// (the two joined by an unbounded channel of windows); cluster() then groups the embeddings
// into speakers on the calling thread (agglomerative warm start, VBx, the speaker-count
// settings), assigns every embedding, rebuilds the speaker turns, writes the embedding
// export when asked and fills the stage timings. The process… operations run both phases.
//
// Thread safety: none; the owner makes one call at a time on an instance (prepareModels and
// initialize never overlap a run). A run copies the models and the configuration when it
// starts. The progress callback runs on the segmentation worker, once per window in order.
// Errors: OfflineDiarizationError, the models' and the hub client's errors unchanged,
// AudioSourceError for a file that cannot be converted, CancellationError when the stop token
// is requested. A failed run returns nothing and leaves the installed models as they were.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/diarizer/core/ChunkEmbedding.hpp"
#include "sonwright/diarizer/core/DiarizationResult.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerModels.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"
#include "sonwright/diarizer/offline/PreparedDiarization.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class AudioSampleSource;

class OfflineDiarizerManager {
public:
    // (windows segmented so far, windows expected); called from the segmentation worker.
    using ProgressCallback = std::function<void(std::int64_t done, std::int64_t expected)>;

    // The repository folder the models live in, inside the models directory.
    static constexpr const char* repositoryFolder = "speaker-diarization";

    // Stores the configuration (not validated until a run); no models yet.
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    // Makes sure models are installed: without `forceRedownload` an installed set is kept.
    // Otherwise loads from `directory` (default: OfflineDiarizerModels::defaultModelsDirectory())
    // with `configuration`'s compute units, after removing its "speaker-diarization" folder
    // when `forceRedownload`; a failed load is retried once after that removal. Each
    // successful load is installed and warmed up (warm-up failures are only logged). Throws
    // the second load's error; the models installed before the call then stay.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    // Installs `models` in place of any earlier set, without warming them up.
    void initialize(OfflineDiarizerModels models);

    bool hasModels() const { return models_.has_value(); }
    const OfflineDiarizerConfig& config() const { return config_; }

    // ---- Runs --------------------------------------------------------------------------

    // Mono samples already at config().segmentation.sampleRate; nothing is converted.
    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                              std::stop_token stop = {});
    // Any source; `audioLoadingSeconds` is what the caller spent getting it (for the timings).
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {}, std::stop_token stop = {});
    // An audio file, converted to a memory-mapped temporary file at the configured rate; the
    // temporary file is removed before the call returns, whatever the outcome.
    DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progressCallback = {},
                              std::stop_token stop = {});

    // The preparation phase: validates the configuration, loads the models when none are
    // installed (prepareModels with its defaults), then segments and embeds on two workers.
    // Throws the configuration's error before anything else; OfflineDiarizationError
    // processingFailed for a null source or a loading time that is negative or not finite;
    // the first worker error (the other worker is stopped and both have ended when it is
    // thrown); noSpeechDetected for audio without samples.
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = {}, std::stop_token stop = {});
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                                std::stop_token stop = {});

    // The clustering phase over a prepared recording. Throws OfflineDiarizationError
    // modelNotLoaded ("offline-diarizer") without models, noSpeechDetected without
    // embeddings, and the export's errors; every other difficulty degrades (non-finite
    // embeddings left out of training, one centroid of all embeddings when none comes out).
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    // ---- The clustering stage's steps ------------------------------------------------------

    // The indices whose embedding256 is entirely finite; all indices when none is.
    static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    // The k-means centroids of a constraint adjustment; else the responsibility-weighted
    // means of the VBx speakers whose weight is above 1e-7; else one mean per warm-start label.
    static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                             const VBxOutput& vbxOutput,
                                                             const std::vector<std::int64_t>& initialClusters);
    // One mean per distinct label, in increasing label order; none when the counts differ.
    static std::vector<std::vector<double>> computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                                         const std::vector<std::int64_t>& clusters);
    // The mean of all rows; none for no rows.
    static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings);
    // Cosine similarity of each embedding (row) to each centroid (column); 0 for unequal lengths.
    static std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                           const std::vector<std::vector<double>>& centroids);
    // Each embedding's most similar centroid (the first of equals; NaN never wins, so an
    // all-NaN row gets 0); all 0 without centroids.
    static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                      const std::vector<std::vector<double>>& centroids);
    // Window × local speaker → cluster, -2 where none; out-of-range places and clusters are skipped.
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                        const std::vector<std::int64_t>& assignments,
                                                                        std::int64_t clusterCount);
    // One record per timed embedding labelled "S" + (cluster + 1); none (with a warning) when
    // the counts differ.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<std::int64_t>& assignments,
                                                                  const AppLogger& logger);

private:
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const coreml::MLModel& segmentationModel) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    static void purgeDiarizerRepo(const std::filesystem::path& directory);

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonwright
