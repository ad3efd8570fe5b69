/*
 * Turns a recording into speaker turns, one chunk at a time. initialize() must supply the models
 * first; performCompleteDiarization() then cuts the samples into chunks and sends each through
 * segmentation, embedding extraction and speaker assignment. The chunks share one speaker
 * database, speakerManager_, which is how a voice keeps its id from one chunk to the next, so they
 * have to run in time order. The database is a member and outlives a run, so speakers from earlier
 * runs or from initializeKnownSpeakers() can be matched too.
 */
#include "sonwright/diarizer/core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/core/ChunkSpeakerTurns.hpp"
#include "sonwright/diarizer/extraction/EmbeddingExtractor.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

SpeakerManager::Thresholds databaseThresholds(const DiarizerConfig& config) {
    return {.speakerThreshold = config.clusteringThreshold * 1.2f,
            .embeddingThreshold = config.clusteringThreshold * 0.8f,
            .minSpeechDuration = config.minSpeechDuration,
            .minEmbeddingUpdateDuration = config.minEmbeddingUpdateDuration};
}

}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config), speakerManager_(databaseThresholds(config)) {}

DiarizerManager::~DiarizerManager() = default;

void DiarizerManager::initialize(const DiarizerModels& models) {
    if (!models.segmentationModel || !models.embeddingModel) {
        throw DiarizerError::processingFailed(models.segmentationModel ? "DiarizerModels without an embedding model"
                                                                       : "DiarizerModels without a segmentation model");
    }
    logger_.info("Initializing diarization system");
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    // Set last, because the other methods take a filled models_ as the sign of readiness: if
    // building the extractor throws, models_ keeps its earlier state.
    models_ = models;
}

// Releases only this object's hold on the models. The extractor and the speaker database stay,
// while diarization and embedding extraction throw notInitialized until initialize() runs again.
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

// Replaces the extractor that initialize() built, and a later initialize() replaces this one in
// turn. With a null extractor, processing a chunk throws notInitialized.
void DiarizerManager::setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return audioValidation_.validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return audioValidation_.validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// Treats the whole sample as one speaker: a single mask with each frame set to 1 goes to the
// extractor, and the first embedding returned is the answer.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    // The frames per chunk, as the segmentation model declares them.
    const auto* segments = models_->segmentationModel->modelDescription().output("segments");
    // The frame count is the second dimension, so the shape needs at least two; a declared shape
    // of {1, 500, 7} would give 500 frames.
    if (segments == nullptr || !segments->multiArrayConstraint || segments->multiArrayConstraint->shape.size() <= 1 ||
        segments->multiArrayConstraint->shape[1] <= 0) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    const auto frames = static_cast<std::size_t>(segments->multiArrayConstraint->shape[1]);
    // The last argument is the least number of active frames, fixed here and not taken from
    // config_.minActiveFramesCount as it is for chunks.
    auto embeddings = embeddingExtractor_->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime, const ProgressHandler& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    const auto models = *models_;  // the models this call runs on, whatever happens to models_
    const auto geometry = ChunkGeometry::make(config_, sampleRate);
    if (!std::isfinite(atTime)) {
        throw DiarizerError::processingFailed("atTime " + NumberText::shortest(atTime) +
                                              " is not a finite number of seconds");
    }

    // Allocated once and reused by each chunk of the run.
    std::vector<float> chunkBuffer(static_cast<std::size_t>(std::max<std::int64_t>(geometry.chunkSize, 1)), 0.0f);
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<TimedSpeakerSegment> turns;
    PipelineTimings::Stages stages{.modelCompilationSeconds = models.compilationDuration};

    // With chunkSize and step both 160,000 and 400,000 samples, the starts are 0, 160,000 and
    // 320,000, and the last chunk has 80,000 samples. An empty recording skips the loop and gives
    // no turns.
    for (std::int64_t start = 0; start < total; start += geometry.step) {
        const auto length = std::min(geometry.chunkSize, total - start);
        const auto chunk = samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
        // Places the chunk on the caller's time line: start 160,000 at 16,000 Hz with atTime 5
        // gives 15 seconds.
        const double chunkOffset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
        auto result =
            processChunkWithSpeakerTracking(chunk, chunkOffset, models, sampleRate, geometry.chunkSize, chunkBuffer);
        turns.insert(turns.end(), std::make_move_iterator(result.turns.begin()),
                     std::make_move_iterator(result.turns.end()));
        stages.segmentationSeconds += result.timings.segmentationSeconds;
        stages.embeddingExtractionSeconds += result.timings.embeddingSeconds;
        stages.speakerClusteringSeconds += result.timings.clusteringSeconds;
        if (progressHandler) {
            // Capped at total because the last step usually reaches past the end; the fraction
            // would otherwise exceed 1.
            const auto done = std::min(start + geometry.step, total);
            progressHandler(static_cast<double>(done) / static_cast<double>(total));
        }
        if (geometry.step > total - start) break;  // the next start would pass the end (or overflow)
    }
    // Also reports completion for an empty recording, where no chunk did. After a non-empty one
    // the handler receives 1.0 a second time.
    if (progressHandler) progressHandler(1.0);

    // The turns stay as the chunks gave them: overlapping chunks are neither merged nor
    // de-duplicated.
    const auto postProcessingStarted = Clock::now();
    DiarizationResult result;
    result.segments = std::move(turns);
    stages.postProcessingSeconds = secondsSince(postProcessingStarted);
    if (!config_.debugMode) return result;

    std::map<std::string, std::vector<float>> database;
    // Copied after the last chunk, so the embeddings include the updates this run made.
    for (const auto& [id, speaker] : speakerManager_.speakerDatabase()) database.emplace(id, speaker.currentEmbedding);
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(stages);
    return result;
}

// Runs one chunk through the stages in a fixed order, since each needs the one before:
// segmentation gives the masks, the masks select the audio for the embeddings, and the embeddings
// lead to the labels that the turns carry. The clock restarts between stages so that their times
// do not overlap.
DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              std::int64_t /*sampleRate*/,
                                                                              std::int64_t chunkSize,
                                                                              std::vector<float>& chunkBuffer) {
    ChunkResult result;
    auto clock = Clock::now();
    // The chunk, zero padded at the end when it is the short last one.
    if (static_cast<std::int64_t>(chunkBuffer.size()) != chunkSize) chunkBuffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
    const auto copied = std::min(chunk.size(), chunkBuffer.size());
    std::copy_n(chunk.begin(), copied, chunkBuffer.begin());
    // The buffer still holds the previous chunk's samples, so without this a short last chunk
    // would be analysed with old audio behind it.
    std::fill(chunkBuffer.begin() + static_cast<std::ptrdiff_t>(copied), chunkBuffer.end(), 0.0f);
    const std::span<const float> audio(chunkBuffer);

    // The model always analyses 160,000 samples: a shorter chunk is padded, a longer one
    // (which the chunk geometry refuses) would be cut.
    const auto segmentation =
        segmentationProcessor_.getSegments(audio, *models.segmentationModel, segmentationInputLength);
    result.timings.segmentationSeconds = secondsSince(clock);

    clock = Clock::now();
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();
    const auto& segments = segmentation.segments;
    if (segments.empty() || segments.front().empty()) return result;  // no frame: no turn
    const auto masks = ChunkSpeakerTurns::speakerMasks(segments);
    const auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, config_.minActiveFramesCount);
    result.timings.embeddingSeconds = secondsSince(clock);

    clock = Clock::now();
    const auto activities = ChunkSpeakerTurns::calculateSpeakerActivities(segments);
    const auto labels = assignLocalSpeakers(embeddings, activities);
    result.timings.clusteringSeconds = secondsSince(clock);

    result.turns = ChunkSpeakerTurns::createTimedSegments(segments, ChunkSpeakerTurns::window(chunkOffset), embeddings,
                                                          labels, activities, config_);
    return result;
}

// Index i means the same local speaker in embeddings, activities and the returned labels. A label
// left empty means that no database speaker was assigned. Speakers are handled in index order, and
// an assignment can change the database that the next one is compared with.
std::vector<std::string> DiarizerManager::assignLocalSpeakers(const std::vector<std::vector<float>>& embeddings,
                                                              const std::vector<float>& activities) {
    std::vector<std::string> labels(activities.size());
    for (std::size_t i = 0; i < activities.size() && i < embeddings.size(); ++i) {
        // The comparison is strict: with a minimum of 10, an activity of exactly 10 is skipped.
        // Writing it negated makes a NaN activity skip as well.
        if (!(activities[i] > config_.minActiveFramesCount) || !audioValidation_.validateEmbedding(embeddings[i])) continue;
        // Converts active frames to seconds, the unit of the database's duration thresholds.
        const float speechDuration = activities[i] * static_cast<float>(ChunkSpeakerTurns::frameStep);
        // A null answer leaves the label empty, for example when the speech is too short to create
        // a new speaker.
        if (auto speaker = speakerManager_.assignSpeaker(embeddings[i], speechDuration)) labels[i] = speaker->id();
    }
    return labels;
}

}  // namespace sonwright
