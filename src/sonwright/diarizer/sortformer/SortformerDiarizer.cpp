#include "sonwright/diarizer/sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "platform/ScopeExit.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/diarizer/sortformer/SortformerFeatureLoader.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

namespace {

std::string formatted(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, const SortformerConfig& sortformer) {
    sortformer.validate();
    config.numSpeakers = sortformer.numSpeakers;
    return config;
}

void append(std::vector<float>& to, const std::vector<float>& values) {
    to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(withSpeakers(std::move(timelineConfig), config)),
      state_(config),
      config_(std::move(config)),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config_),
      melSpectrogram_(SortformerFeatureLoader::makeMelSpectrogram()) {
    resetMelStream();
}

SortformerDiarizer::~SortformerDiarizer() = default;

// ---- Loading ------------------------------------------------------------------------------

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<coreml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
    const double duration = models.compilationDuration();
    checkConfiguration(models);
    install(std::move(models));
    logger_.info("Sortformer initialized in " + formatted(duration, "%.2f") + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    checkConfiguration(models);
    install(std::move(models));
    logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::install(SortformerModels models) {
    std::lock_guard lock(mutex_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
}

void SortformerDiarizer::checkConfiguration(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    if (*embedded == ours) return;
    const auto describe = [](const SortformerModels::EmbeddedConfig& c) {
        return "(chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) + ", fifoLen=" + std::to_string(c.fifoLen) +
               ", spkcacheLen=" + std::to_string(c.spkcacheLen) + ")";
    };
    logger_.error("Sortformer config mismatch — diarizer config does not match the loaded model. This produces "
                  "incorrect and much slower diarization (issue #726). diarizer" +
                  describe(ours) + " vs model" + describe(*embedded) +
                  ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

// ---- Properties ---------------------------------------------------------------------------

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard lock(mutex_);
    return numFramesProcessed_;
}

// ---- The mel stream -----------------------------------------------------------------------

std::vector<float> SortformerDiarizer::to16kHz(std::span<const float> samples,
                                               std::optional<double> sourceSampleRate) const {
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate) || samples.empty()) {
        return std::vector<float>(samples.begin(), samples.end());
    }
    return AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
}

bool SortformerDiarizer::appendAudio(std::span<const float> samples) {
    if (melInputExhausted_) {
        if (!warnedDroppedAudio_) {
            warnedDroppedAudio_ = true;
            logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
        }
        return false;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    // Every frame whose window, centred on the frame, has fully arrived.
    const std::int64_t halfWindow = config_.melWindow / 2;
    if (realSamplesReceived_ < halfWindow) return true;
    const std::int64_t available = (realSamplesReceived_ - halfWindow) / config_.melStride + 1;
    if (available > melFramesEmitted_) emitFrames(available - melFramesEmitted_);
    return true;
}

void SortformerDiarizer::emitFrames(std::int64_t count) {
    const auto mel = melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                            AudioMelSpectrogram::PaddingMode::prePadded, count);
    featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(),
                          mel.mel.begin() + static_cast<std::ptrdiff_t>(count * config_.melFeatures));
    const std::int64_t consumed = std::min<std::int64_t>(count * config_.melStride,
                                                         static_cast<std::int64_t>(audioBuffer_.size()));
    if (consumed > 0) lastAudioSample_ = audioBuffer_[at(consumed - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    melFramesEmitted_ += count;
}

void SortformerDiarizer::flushTail() {
    if (melInputExhausted_) return;
    melInputExhausted_ = true;
    if (realSamplesReceived_ <= 0) return;
    const std::int64_t nFFT = melSpectrogram_->nFFT();
    const std::int64_t total = (realSamplesReceived_ + nFFT - config_.melWindow) / config_.melStride + 1;
    if (total <= melFramesEmitted_) return;
    // The pad continues the signal so that it vanishes after pre-emphasis.
    const float preemph = melSpectrogram_->preemph();
    const float last = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
    float value = last;
    for (std::int64_t i = 0; i < nFFT / 2; ++i) {
        value *= preemph;
        audioBuffer_.push_back(preemph != 0.0f && last != 0.0f ? value : 0.0f);
    }
    emitFrames(total - melFramesEmitted_);
}

void SortformerDiarizer::resetMelStream() {
    featureBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0;
    melFramesEmitted_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    realSamplesReceived_ = 0;
    audioBuffer_.assign(at(melSpectrogram_->nFFT() / 2), 0.0f);  // the centring pad before the first frame
}

void SortformerDiarizer::resetBuffers(bool keepingSpeakers) {
    resetMelStream();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_.reset(keepingSpeakers);
    featureBuffer_.reserve(at((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

// ---- Chunks -------------------------------------------------------------------------------

bool SortformerDiarizer::chunkReady() const {
    const std::int64_t frames = static_cast<std::int64_t>(featureBuffer_.size()) / config_.melFeatures;
    const std::int64_t end = std::min(frames, startFeat_ + config_.coreFrames());
    return startFeat_ < end && end + config_.chunkRightContext * config_.subsamplingFactor <= frames;
}

SortformerDiarizer::Chunk SortformerDiarizer::cutChunk() {
    const std::int64_t width = config_.melFeatures;
    const std::int64_t frames = static_cast<std::int64_t>(featureBuffer_.size()) / width;
    const std::int64_t lc = config_.chunkLeftContext * config_.subsamplingFactor;
    const std::int64_t rc = config_.chunkRightContext * config_.subsamplingFactor;
    const std::int64_t end = std::min(frames, startFeat_ + config_.coreFrames());
    const std::int64_t left = std::min(startFeat_, lc);
    Chunk chunk;
    chunk.features.assign(featureBuffer_.begin() + (startFeat_ - left) * width, featureBuffer_.begin() + (end + rc) * width);
    chunk.length = end + rc - (startFeat_ - left);
    startFeat_ = end;
    // Exactly lc frames of history stay in front of the next chunk.
    if (end - lc >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + (end - lc) * width);
        startFeat_ -= end - lc;
    }
    return chunk;
}

std::optional<DiarizerChunkResult> SortformerDiarizer::runReadyChunks(std::stop_token stop) {
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::int64_t frames = 0;
    while (chunkReady()) {
        if (stop.stop_requested()) throw CancellationError();
        const auto chunk = cutChunk();
        auto out = models_->runMainModel(chunk.features, chunk.length, state_.spkcache, state_.spkcacheLength,
                                         state_.fifo, state_.fifoLength, config_);
        // A negative length from a mismatched model keeps nothing rather than a reversed range.
        const auto kept = std::min(at(std::max<std::int64_t>(out.chunkLength, 0) * config_.preEncoderDims),
                                   out.chunkEmbeddings.size());
        const auto result = stateUpdater_.streamingUpdate(
            state_, std::span<const float>(out.chunkEmbeddings).first(kept), out.predictions,
            diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext, config_.chunkRightContext);
        append(finalized, result.confirmed);
        tentative = result.tentative;
        frames += result.confirmedFrameCount();
        ++diarizerChunkIndex_;
    }
    if (finalized.empty()) return std::nullopt;
    const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / config_.numSpeakers;
    return DiarizerChunkResult{std::move(finalized), frames, numFramesProcessed_, std::move(tentative),
                               tentativeFrames};
}

// ---- Streaming ----------------------------------------------------------------------------

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    if (samples.empty()) return;
    std::lock_guard lock(mutex_);
    appendAudio(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    const auto converted = to16kHz(samples, sourceSampleRate);
    std::lock_guard lock(mutex_);
    appendAudio(converted);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(std::stop_token stop) {
    auto result = runReadyChunks(stop);
    if (!result) return std::nullopt;
    numFramesProcessed_ += result->finalizedFrameCount;
    return timeline_.addChunk(*result);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() { return process(std::stop_token()); }

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return processLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const auto converted = to16kHz(samples, sourceSampleRate);
    std::lock_guard lock(mutex_);
    if (!converted.empty() && !appendAudio(converted)) return std::nullopt;
    return processLocked({});
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() { return finalizeSession(std::stop_token()); }

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (!models_) throw SortformerError::notInitialized();
    if (finalized_) return std::nullopt;
    flushTail();
    std::vector<float> collected;
    std::optional<std::vector<float>> tentative;
    while (auto result = runReadyChunks(stop)) {
        append(collected, result->finalizedPredictions);
        tentative = std::move(result->tentativePredictions);
        numFramesProcessed_ += result->finalizedFrameCount;
    }
    // At the end of the stream the look-ahead becomes final.
    if (!tentative) tentative = timeline_.tentativePredictions();
    append(collected, *tentative);
    numFramesProcessed_ += static_cast<std::int64_t>(tentative->size()) / config_.numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    if (!collected.empty()) update = timeline_.addPredictions(std::move(collected), {});
    timeline_.finalize();
    finalized_ = true;
    // finalize() closes the runs still open; the update reports them as the final segments they
    // now are, so a caller that gathers finalized segments from the updates misses none.
    if (update) {
        for (auto& segment : update->tentativeSegments) {
            segment.isFinalized = true;
            update->finalizedSegments.push_back(std::move(segment));
        }
        update->tentativeSegments.clear();
        std::stable_sort(update->finalizedSegments.begin(), update->finalizedSegments.end(),
                         [](const DiarizerSegment& a, const DiarizerSegment& b) { return a.speakerIndex < b.speakerIndex; });
    }
    return update;
}

void SortformerDiarizer::reset() {
    std::lock_guard lock(mutex_);
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard lock(mutex_);
    models_.reset();
    state_.cleanup();
    resetBuffers(false);
    logger_.info("Sortformer resources cleaned up");
}

// ---- Whole recordings ---------------------------------------------------------------------

DiarizerTimeline& SortformerDiarizer::processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
    return processComplete(samples, sourceSampleRate, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                           {});
}

DiarizerTimeline& SortformerDiarizer::processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback, std::stop_token stop) {
    const auto converted = to16kHz(samples, sourceSampleRate);
    std::lock_guard lock(mutex_);
    return processCompleteLocked(converted, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

DiarizerTimeline& SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
    return processComplete(audioFile, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, {});
}

DiarizerTimeline& SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback, std::stop_token stop) {
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
    std::lock_guard lock(mutex_);
    return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

DiarizerTimeline& SortformerDiarizer::processCompleteLocked(std::span<const float> samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback,
                                                            std::stop_token stop) {
    if (!models_) throw SortformerError::notInitialized();
    // Untouched since the last reset or enrollment: the enrolled voices stay.
    const bool keeping = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
    if (!keeping) state_ = SortformerStreamingState(config_);
    resetBuffers(keeping);

    SortformerFeatureLoader loader(config_, samples);
    const std::int64_t sub = config_.subsamplingFactor;
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t chunksRun = 0;
    while (auto chunk = loader.next()) {
        if (stop.stop_requested()) throw CancellationError();
        auto out = models_->runMainModel(chunk->chunkFeatures, chunk->chunkLength, state_.spkcache,
                                         state_.spkcacheLength, state_.fifo, state_.fifoLength, config_);
        const auto kept = std::min(at(std::max<std::int64_t>(out.chunkLength, 0) * config_.preEncoderDims),
                                   out.chunkEmbeddings.size());
        const std::int64_t left = (chunk->leftOffset + sub / 2) / sub;
        const std::int64_t right = (chunk->rightOffset + sub - 1) / sub;
        auto result = stateUpdater_.streamingUpdate(state_, std::span<const float>(out.chunkEmbeddings).first(kept),
                                                    out.predictions, left, right);
        append(confirmed, result.confirmed);
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
        ++chunksRun;
        if (progressCallback) {
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride), total,
                             chunksRun);
        }
    }
    numFramesProcessed_ = static_cast<std::int64_t>(confirmed.size() + tentative.size()) / config_.numSpeakers;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalProbs=" << confirmed.size() + tentative.size() << ", totalFrames=" << numFramesProcessed_
                  << std::endl;
    }
    timeline_.rebuild(std::move(confirmed), std::move(tentative), keeping, finalizeOnCompletion);
    return timeline_;
}

// ---- Enrollment ---------------------------------------------------------------------------

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string label = name ? "named '" + *name + "'" : "(no name)";
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
        return nullptr;
    }
    const auto converted = to16kHz(samples, sourceSampleRate);
    std::lock_guard lock(mutex_);
    if (!models_) throw SortformerError::notInitialized();
    // Whatever happens, the diarizer ends at the start of a fresh stream primed with the sample.
    const platform::ScopeExit freshStream([this] {
        resetMelStream();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
    });
    return enrollLocked(converted, name, overwritingAssignedSpeakerName, label);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollLocked(std::span<const float> samples,
                                                                  const std::optional<std::string>& name,
                                                                  bool overwritingAssignedSpeakerName,
                                                                  const std::string& label) {
    if (timeline_.hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    timeline_.reset(true);
    std::set<std::int64_t> kept;
    for (const auto& [index, speaker] : timeline_.speakers()) kept.insert(index);
    const auto keepKnownSlots = [&] {
        timeline_.resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
    };

    resetMelStream();
    diarizerChunkIndex_ = 0;
    realSamplesReceived_ = static_cast<std::int64_t>(samples.size());
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    flushTail();

    std::map<std::int64_t, std::int64_t> frames;
    std::optional<DiarizerTimelineUpdate> last;
    while (auto result = runReadyChunks({})) {
        numFramesProcessed_ += result->finalizedFrameCount;
        last = timeline_.addChunk(*result);
        for (const auto& segment : last->finalizedSegments) frames[segment.speakerIndex] += segment.length();
    }
    if (!last) {
        logger_.warning("Failed to enroll speaker " + label +
                        ": not enough audio was provided. Please provide at least " +
                        formatted(double(config_.frameDurationSeconds() *
                                         static_cast<float>(config_.chunkLen + config_.chunkRightContext)),
                                  "%.2f") +
                        " seconds of speech.");
        return nullptr;
    }
    for (const auto& segment : last->tentativeSegments) frames[segment.speakerIndex] += segment.length();
    // The slot that spoke most; the map's order makes the lowest index win a tie.
    std::optional<std::int64_t> chosen;
    std::int64_t most = 0;
    for (const auto& [index, count] : frames) {
        if (!chosen || count > most) {
            chosen = index;
            most = count;
        }
    }

    std::shared_ptr<DiarizerSpeaker> enrolled;
    if (!chosen || most <= 0) {
        logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
    } else {
        const auto speakers = timeline_.speakers();
        const auto existing = speakers.find(*chosen);
        const auto existingName = existing != speakers.end() ? existing->second->name() : std::nullopt;
        if (existingName) {
            if (!overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + label + ": diarizer matched existing speaker '" +
                                *existingName + "' at index " + std::to_string(*chosen) +
                                " and overwritingAssignedSpeakerName=false");
                keepKnownSlots();
                return nullptr;
            }
            logger_.warning("Newly-enrolled speaker " + label + " will overwrite the old one named " + *existingName +
                            " at index " + std::to_string(*chosen));
        }
        enrolled = timeline_.upsertSpeaker(name, *chosen);
        if (enrolled) kept.insert(*chosen);
    }
    // Slots the model opened during the sample go; so does every prediction of it.
    keepKnownSlots();
    if (enrolled) {
        logger_.info("Enrolled speaker " + label + " with " + std::to_string(samples.size()) + " samples (" +
                     formatted(double(samples.size()) / double(config_.sampleRate), "%.1f") + "s), spkcache=" +
                     std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    }
    return enrolled;
}

}  // namespace sonwright
