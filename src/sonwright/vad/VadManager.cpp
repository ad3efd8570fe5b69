/*
 * Scores audio for speech with a recurrent model, one chunk at a time. Files and buffers are first
 * converted to samples, which are cut into chunks; each chunk is brought to the model's length,
 * run, and returned with the state that the next chunk needs. That state travels through arguments
 * and results, so the detector itself remembers no signal between calls. The model's input arrays
 * are shared, however, so the scoring paths run under mutex_, and processChunkLocked and
 * processAudioSamples expect it to be held already. Segmentation and stream tracking are then left
 * to SpeechSegmentation and VadStreamTracker.
 */
#include "sonwright/vad/VadManager.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/PCMBuffer.hpp"
#include "platform/UserFolders.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/vad/SpeechSegmentation.hpp"
#include "sonwright/vad/VadError.hpp"
#include "sonwright/vad/VadStreamTracker.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t audioInputLength = VadState::contextLength + VadUnits::chunkSize;  // 4,160

// The first `count` values of `source` (at most `count` of it), for copying a state into a
// model input.
std::span<const float> head(const std::vector<float>& source, std::int64_t count) {
    // span::first must not be asked for more than the span holds, so a short state comes back
    // short and the caller's copy deals with the rest.
    return std::span<const float>(source).first(std::min<std::size_t>(source.size(), static_cast<std::size_t>(count)));
}

// The first `count` values of a model output as 32-bit floats. Throws modelProcessingFailed
// naming `what` when the output holds fewer.
std::vector<float> leadingValues(const MLMultiArray& array, std::int64_t count, const char* what) {
    // Checked before any read, since both copies below take `count` values without looking at the
    // size again.
    if (array.count() < count) {
        throw VadError::modelProcessingFailed(std::string(what) + " output holds " + std::to_string(array.count()) +
                                              " values, expected at least " + std::to_string(count));
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    // Raw bytes can be copied only from packed 32-bit floats; another element type or a strided
    // layout goes through value(i), which converts one element at a time.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.value(i).floatValue();
    }
    return values;
}

}  // namespace

// The model is taken as given, even a null one; scoring then throws notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config),
      audioConverter_(std::make_unique<AudioConverter>()),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()),
      vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

// Loads during construction, so a failed load throws and no detector comes into being.
VadManager::VadManager(VadConfig config, const DownloadProgressHandler& progressHandler)
    : config_(config),
      audioConverter_(std::make_unique<AudioConverter>()),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {
    loadFromHub(std::nullopt, progressHandler);
}

// The models go into the "Models" folder below `modelDirectory`, not directly into it.
VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const DownloadProgressHandler& progressHandler)
    : config_(config),
      audioConverter_(std::make_unique<AudioConverter>()),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {
    loadFromHub(modelDirectory, progressHandler);
}

// Defined here because the unique_ptr members need the complete converter and optimizer types to
// delete them.
VadManager::~VadManager() = default;

// The success line is logged only when loadUnifiedModel returns; its exceptions pass straight
// through.
void VadManager::loadFromHub(const std::optional<std::filesystem::path>& baseDirectory,
                             const DownloadProgressHandler& progressHandler) {
    const auto started = Clock::now();
    loadUnifiedModel(baseDirectory, progressHandler);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(started));
    logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const DownloadProgressHandler& progressHandler) {
    // value_or evaluates its argument either way, so the default folder is worked out even when a
    // base directory is given.
    const auto modelsDirectory = baseDirectory.value_or(getDefaultBaseDirectory()) / "Models";
    const auto& required = ModelNames::VAD::requiredModels();
    const auto models = ModelHub::loadModels(Repo::vad, std::vector<std::string>(required.begin(), required.end()),
                                             modelsDirectory, config_.computeUnits, std::nullopt,
                                             DownloadConfig::defaultConfig, progressHandler);
    const auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
    // An entry with a null model counts as missing, so vadModel_ is set only to a usable pointer.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

std::filesystem::path VadManager::getDefaultBaseDirectory() { return platform::UserFolders::dataHome() / "Sonwright"; }

// ---- Chunks and whole audio -------------------------------------------------------------

VadResult VadManager::processChunk(std::span<const float> chunk) { return processChunk(chunk, VadState::initial()); }

// To continue a signal, pass the outputState of the previous result; the overload without a state
// starts afresh on each call.
VadResult VadManager::processChunk(std::span<const float> chunk, const VadState& inputState) {
    std::lock_guard lock(mutex_);
    return processChunkLocked(chunk, inputState);
}

// Needs mutex_ held by the caller. The chunk may have any length, including zero.
VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    // Started after the lock was taken, so the reported time leaves out any wait for another call.
    const auto started = Clock::now();

    // The model takes exactly one chunk: cut a longer one, extend a shorter one with its last
    // sample so that the signal does not step to zero inside the window.
    std::vector<float> extended;
    // Samples past the first 4,096 are ignored here; longer audio has to be cut by the caller, as
    // processAudioSamples does.
    std::span<const float> normalized = chunk.first(std::min<std::size_t>(chunk.size(), chunkSize));
    if (chunk.size() < static_cast<std::size_t>(chunkSize)) {
        extended.assign(chunk.begin(), chunk.end());
        // A chunk of 1,000 samples gets 3,096 copies of its last one; an empty chunk becomes all
        // zeros.
        extended.resize(static_cast<std::size_t>(chunkSize), chunk.empty() ? 0.0f : chunk.back());
        // The span now points into `extended`, which must therefore outlive the model call and the
        // context copy below.
        normalized = extended;
    }

    auto output = processUnifiedModel(normalized, inputState, *vadModel_);
    VadResult result;
    result.probability = output.probability;
    // The threshold itself counts as active, while a NaN probability does not.
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    // The next context is the last 64 samples of the window as the model saw it, so after a short
    // chunk it can hold repeated samples. The window has exactly 4,096 samples here, which keeps
    // the subtraction in range.
    result.outputState = {std::move(output.hiddenState), std::move(output.cellState),
                          std::vector<float>(normalized.end() - VadState::contextLength, normalized.end())};
    result.processingTime = secondsSince(started);
    return result;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& file) {
    // Decoding and resampling happen before the lock is taken, so a long file does not hold up
    // other scoring calls during its conversion.
    const auto samples = audioConverter_->resampleAudioFile(file);
    return process(std::span<const float>(samples));
}

std::vector<VadResult> VadManager::process(const platform::PCMBuffer& buffer) {
    const auto samples = audioConverter_->resampleBuffer(buffer);
    return process(std::span<const float>(samples));
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    // Held for the whole signal: other scoring calls on this detector wait until its last chunk is
    // done.
    std::lock_guard lock(mutex_);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Rounds up to whole chunks: 10,000 samples give 14,095 / 4,096 = 3 results, the last from
    // 1,808 real samples that processChunkLocked extends.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const auto chunk = samples.subspan(offset, std::min<std::size_t>(chunkSize, samples.size() - offset));
        results.push_back(processChunkLocked(chunk, state));
        // Each chunk depends on the state left by the one before, so the chunks cannot be scored
        // out of order or in parallel.
        state = results.back().outputState;
    }
    return results;
}

// ---- The model call ---------------------------------------------------------------------

VadManager::ModelOutput VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                        const coreml::MLModel& model) {
    // Callers see one error type: any other standard exception from the call is logged and turned
    // into modelProcessingFailed.
    try {
        return runModel(chunk, inputState, model);
    } catch (const VadError&) {
        // Passed on unchanged, which keeps the "Model processing failed: " prefix from being added
        // twice.
        throw;
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, const VadState& inputState,
                                             const coreml::MLModel& model) {
    // Inputs, all 32-bit floats from the detector's pool (the same arrays for every chunk):
    // "audio_input" [1, 4160]: the 64 context samples, then the 4,096 samples of the chunk;
    // "hidden_state" and "cell_state" [1, 128]. Unfilled positions are zero.
    static constexpr std::array<float, VadState::contextLength> zeros{};
    // The pooled arrays may still hold the previous chunk's values, so every position has to be
    // written again before the prediction.
    auto audio = memoryOptimizer_->getPooledBuffer("vad_audio_input", {1, audioInputLength}, MLMultiArrayDataType::float32);
    auto hidden = memoryOptimizer_->getPooledBuffer("vad_hidden_state", {1, VadState::stateSize},
                                                    MLMultiArrayDataType::float32);
    auto cell =
        memoryOptimizer_->getPooledBuffer("vad_cell_state", {1, VadState::stateSize}, MLMultiArrayDataType::float32);
    const auto context = head(inputState.context, VadState::contextLength);
    memoryOptimizer_->optimizedCopy(context, *audio, 0);
    // Fills what the context left open: 40 context samples are followed by 24 zeros from index 40,
    // and a full context leaves nothing to fill. Without this, stale samples could stand before
    // the chunk.
    memoryOptimizer_->optimizedCopy(std::span(zeros).subspan(context.size()), *audio,
                                    static_cast<std::int64_t>(context.size()));
    memoryOptimizer_->optimizedCopy(chunk.first(std::min<std::size_t>(chunk.size(), chunkSize)), *audio,
                                    VadState::contextLength, true);
    memoryOptimizer_->optimizedCopy(head(inputState.hiddenState, VadState::stateSize), *hidden, 0, true);
    memoryOptimizer_->optimizedCopy(head(inputState.cellState, VadState::stateSize), *cell, 0, true);

    const coreml::MLDictionaryFeatureProvider inputs{
        {"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}};
    const auto outputs = model.prediction(inputs);

    // Outputs: the probability first of "vad_output" (at least one value), the next states the
    // first 128 values of "new_hidden_state" and "new_cell_state"; names matched by fragment.
    static const std::array<std::string, 1> probabilityName{"vad_output"};
    static const std::array<std::string, 1> hiddenName{"new_hidden_state"};
    static const std::array<std::string, 1> cellName{"new_cell_state"};
    // A null result means that no output matched by name. Each of the three is required, because a
    // result without its next state could not continue the signal.
    const auto probability = featureValue(*outputs, probabilityName);
    if (!probability) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = featureValue(*outputs, hiddenName);
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = featureValue(*outputs, cellName);
    if (!newCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    ModelOutput output;
    // Logged here because processUnifiedModel rethrows a VadError without logging it.
    try {
        // leadingValues returns exactly one value or throws, so front() has an element to read.
        output.probability = leadingValues(*probability, 1, "VAD").front();
        output.hiddenState = leadingValues(*newHidden, VadState::stateSize, "New hidden state");
        output.cellState = leadingValues(*newCell, VadState::stateSize, "New cell state");
    } catch (const VadError& error) {
        logger_.error(error.what());
        throw;
    }
    return output;
}

// Looks for an exact name first, for all fragments, and only then for a name that contains a
// fragment in any letter case. "New_Hidden_State_1" would thus be found for "new_hidden_state",
// but an exactly named output wins. Returns null when neither pass yields an array.
std::shared_ptr<MLMultiArray> VadManager::featureValue(const coreml::MLFeatureProvider& output,
                                                       std::span<const std::string> fragments) {
    for (const auto& fragment : fragments) {
        if (auto exact = output.multiArray(fragment)) return exact;
    }
    const auto lowered = [](std::string text) {
        // Changes ASCII letters only, so the result does not depend on the locale.
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    };
    const auto names = output.featureNames();
    for (const auto& fragment : fragments) {
        const auto wanted = lowered(fragment);
        const auto match = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return lowered(name).find(wanted) != std::string::npos;
        });
        if (match == names.end()) continue;
        // The matching feature may not be an array; the search then moves on to the next fragment.
        if (auto array = output.multiArray(*match)) return array;
    }
    return nullptr;
}

// ---- Segmentation and streaming ---------------------------------------------------------

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    // process() takes the lock itself, and the segmentation afterwards runs without it.
    const auto results = process(samples);
    // The real sample count is passed, not the extended one: 10,000 samples are scored as three
    // chunks covering 12,288, yet no segment ends after 10,000.
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

// Uses only the results and the stored threshold, so it needs neither the model nor the lock.
std::vector<VadSegment> VadManager::segmentSpeech(std::span<const VadResult> results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    return SpeechSegmentation::segments(results, totalSamples, config_.defaultThreshold, config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    // The slices are cut from the original samples, so they contain none of the values added to
    // fill the last chunk.
    const auto segments = segmentSpeech(samples, config);
    return SpeechSegmentation::sliceSegments(samples, segments);
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    std::lock_guard lock(mutex_);
    // The model state comes from the caller's stream state, so several streams can take turns on
    // one detector as long as each keeps its own.
    auto scored = processChunkLocked(chunk, state.modelState);
    // The tracker gets the chunk's own length: 1,000 samples are scored as a window of 4,096 but
    // reported to it as 1,000.
    return VadStreamTracker::advance(state, scored.probability, static_cast<std::int64_t>(chunk.size()),
                                     std::move(scored.outputState), config_.defaultThreshold, config, returnSeconds,
                                     timeResolution);
}

}  // namespace sonwright
