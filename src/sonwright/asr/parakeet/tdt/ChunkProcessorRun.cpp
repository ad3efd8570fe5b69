// Parallel decoding of the chunks of a long recording and assembly of its result.
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include "platform/TaskGroup.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessorSupport.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/ASRConstants.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {

namespace chunking {

// Joins the decoder's parallel arrays into one record per token. Ids, timestamps and confidences
// must have equal lengths; if they do not, the caller's choice decides between an empty list and
// an exception.
std::vector<ChunkToken> tokensOf(const AsrManager::InferenceResult& decoded, MisalignedOutput misaligned) {
    const TdtHypothesis& hypothesis = decoded.hypothesis;
    const std::size_t count = hypothesis.ySequence.size();
    if (count == 0 || decoded.encoderSequenceLength == 0) return {};
    if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) {
        if (misaligned == MisalignedOutput::dropped) return {};
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    // Durations are optional: if their count does not match the tokens, every duration becomes 0
    // and the tokens are still kept.
    const bool durations = hypothesis.tokenDurations.size() == count;
    std::vector<ChunkToken> tokens;
    tokens.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        tokens.push_back({hypothesis.ySequence[k], hypothesis.timestamps[k], hypothesis.tokenConfidences[k],
                          durations ? hypothesis.tokenDurations[k] : 0});
    }
    return tokens;
}

// Copies the engine's vocabulary into a map ordered by id. Without a vocabulary the map is empty,
// which the table builders report as no table at all.
ChunkProcessor::Vocabulary orderedVocabulary(const AsrManager& engine) {
    const auto vocabulary = engine.vocabulary();
    ChunkProcessor::Vocabulary ordered;
    if (vocabulary) {
        for (const auto& [id, piece] : *vocabulary) ordered.emplace(id, piece);
    }
    return ordered;
}

// Splits the tokens back into parallel arrays for the engine's text, timing and confidence
// functions. An empty token list takes the same path and still gets its duration and processing
// time.
ASRResult assembleResult(const AsrManager& engine, const std::vector<ChunkToken>& tokens, std::int64_t totalSamples,
                         std::chrono::steady_clock::time_point startTime) {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;
    for (const ChunkToken& token : tokens) {
        ids.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    ASRResult result;
    result.text = engine.convertTokensToText(ids);
    result.tokenTimings = engine.createTokenTimings(ids, timestamps, confidences, durations);
    // Text made up only of whitespace counts as blank, and so does empty text.
    const bool blank = result.text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    result.confidence = engine.calculateConfidence(static_cast<std::int64_t>(ids.size()), blank, confidences);
    // The duration comes from the whole recording, not from the last token, so silence at the end
    // is included.
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(engine.config().sampleRate());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime;
    result.processingTime = elapsed.count();
    return result;
}

// Only lengthens: audio already as long as the window or longer is returned unchanged. Callers
// must note the real length first, since the added zeros cannot be told from silence afterwards.
std::vector<float> paddedToWindow(std::vector<float> samples, std::int64_t window) {
    if (static_cast<std::int64_t>(samples.size()) < window) samples.resize(static_cast<std::size_t>(window), 0.0f);
    return samples;
}

}  // namespace chunking

namespace {

using namespace chunking;

// Tasks finish in any order, so each result carries its chunk's index for placing the tokens and
// the number of the worker to hand back.
struct TaskResult {
    std::int64_t index = 0;
    std::vector<ChunkToken> tokens;
    std::size_t workerIndex = 0;
};

// The primary engine first, then count − 1 engines built on the very same loaded models.
// Nothing is loaded again; each worker is an engine of its own.
struct WorkerPool {
    // Owns the added engines, while the list below holds plain pointers to the primary and to
    // these. The engines live on the heap, so their addresses stay valid as this vector grows, and
    // the pool must outlive every task that uses them.
    std::vector<std::unique_ptr<AsrManager>> owned;
    std::vector<AsrManager*> engines;
};

WorkerPool makeWorkerPool(AsrManager& primary, std::int64_t count, const AppLogger& logger) {
    WorkerPool pool;
    pool.engines.push_back(&primary);
    if (count <= 1) return pool;
    for (std::int64_t i = 1; i < count; ++i) {
        const auto models = primary.models();
        if (!models) {
            // If the models are unavailable at any step, engines already built are discarded and
            // the work goes on with the primary alone.
            WorkerPool alone;
            alone.engines.push_back(&primary);
            return alone;
        }
        pool.owned.push_back(std::make_unique<AsrManager>(primary.config(), *models));
        pool.engines.push_back(pool.owned.back().get());
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.engines.size()));
    return pool;
}

// One chunk on one worker, from a fresh decoder state.
std::vector<ChunkToken> decodeChunk(AsrManager& worker, std::vector<float> samples,
                                    const ChunkProcessor::ChunkWindow& window, std::int64_t decoderLayers,
                                    const std::optional<Language>& language, const std::stop_token& stop) {
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    const auto count = static_cast<std::int64_t>(samples.size());
    samples = paddedToWindow(std::move(samples), ASRConstants::maxModelSamples);
    AsrManager::InferenceRequest request;
    request.originalLength = count;
    // Leading context is left out of the frame count and reported separately below, and a partly
    // filled last frame counts as a whole one.
    request.actualAudioFrames = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(count - window.context) / static_cast<double>(ChunkProcessor::frameSamples)));
    request.contextFrameAdjustment = window.context / ChunkProcessor::frameSamples;
    request.isLastChunk = window.isLastChunk;
    // With a prefix the frame numbering starts where the read starts; otherwise it starts at the
    // chunk itself, and any context is covered by the adjustment above.
    request.globalFrameOffset = (window.prefix > 0 ? window.readStart : window.start) / ChunkProcessor::frameSamples;
    request.language = language;
    if (window.prefix > 0) {
        request.emitTokensAfterGlobalFrame = window.start / ChunkProcessor::frameSamples;
        request.initialTimeIndexOverride = 0;
    }
    return tokensOf(worker.executeMLInferenceWithTimings(samples, state, request, stop), MisalignedOutput::fails);
}

}  // namespace

// Reads and starts the chunks in time order, lets the workers finish them in any order, and merges
// them in time order again once all are done. An error in any chunk ends the whole run.
ASRResult ChunkProcessor::process(AsrManager& primary, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progress, std::optional<Language> language,
                                  std::stop_token stop) const {
    const ASRConfig& config = primary.config();
    WorkerPool pool = makeWorkerPool(primary, std::max<std::int64_t>(config.parallelChunkConcurrency(), 1), logger);

    const auto models = primary.models();
    const std::optional<AsrModelVersion> version =
        models ? std::optional<AsrModelVersion>(models->version) : std::nullopt;
    const bool melContext = primary.melChunkContext();
    const std::int64_t decoderLayers = primary.decoderLayerCount();

    // Taken only when the setting is on, mel context is off and the loaded models are known to be
    // of the V3 family. It returns a finished result, so nothing below runs in that case.
    if (config.dualDecodeArbitration() && !melContext && version && AsrModelVersions::isV3Family(*version)) {
        return processWithDualDecodeArbitration(primary, pool.engines, decoderLayers, ASRConstants::maxModelSamples,
                                                version, startTime, progress, language, stop);
    }

    const RunPlan run = runPlan(melContext, version);
    const std::int64_t total = totalSamples;

    // The position in this list is the chunk's index, which restores time order whatever order the
    // results arrive in.
    std::vector<std::optional<std::vector<ChunkToken>>> slots;
    // A worker is removed from this queue while it decodes and put back with its result, so no
    // engine handles two chunks at once.
    std::deque<std::size_t> freeWorkers;
    for (std::size_t i = 0; i < pool.engines.size(); ++i) freeWorkers.push_back(i);
    // Declared after everything its children read, so that leaving this scope on a failure
    // cancels and joins them before any of it goes away.
    platform::TaskGroup<TaskResult> group(stop);

    // Takes one result from the group, stores its tokens and frees its worker. Call it only while
    // a task is in flight, because the result is used without a check for an empty one.
    const auto collectNextResult = [&] {
        std::optional<TaskResult> finished;
        try {
            finished = group.next();
        } catch (...) {
            group.cancelAll();
            throw;  // the group's destructor joins the children still running
        }
        slots[static_cast<std::size_t>(finished->index)] = std::move(finished->tokens);
        freeWorkers.push_back(finished->workerIndex);
    };

    std::int64_t index = 0;
    // The plan must hold at least one start, as its front is taken unchecked.
    ChunkStartDecision decision = run.plan.front();
    while (decision.start < total) {
        throwIfStopped(stop);
        const auto window = chunkWindow(index, decision, run.layout, run.speechEnd, run.trimming);
        if (!window) break;
        std::vector<float> samples(static_cast<std::size_t>(window->readEnd - window->readStart), 0.0f);
        sampleSource->copySamples(samples.data(), window->readStart, window->readEnd - window->readStart);

        // After this line at least one worker is free, so taking the front of the queue is valid.
        if (freeWorkers.empty()) collectNextResult();
        const std::size_t workerIndex = freeWorkers.front();
        freeWorkers.pop_front();
        // The slot is added before the task starts, one for each index, so there is a place for
        // the result when it is collected.
        slots.emplace_back();
        AsrManager* worker = pool.engines[workerIndex];
        // The task owns its samples and has its own copy of the window, because both change on the
        // next pass of the loop. It has to be mutable so that the samples can be moved on without
        // copying them.
        group.add([worker, samples = std::move(samples), window = *window, index, workerIndex, decoderLayers,
                   language](std::stop_token childStop) mutable {
            return TaskResult{index, decodeChunk(*worker, std::move(samples), window, decoderLayers, language, childStop),
                              workerIndex};
        });

        // Progress moves when a chunk is handed out, not when it is decoded, so it runs ahead of
        // the finished work.
        if (progress && !window->isLastChunk) {
            const double fraction = static_cast<double>(window->nominalEnd) / static_cast<double>(total);
            progress(std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0));
        }
        if (window->isLastChunk) break;

        const auto next = static_cast<std::size_t>(index + 1);
        // Past the end of the plan the starts continue at the regular stride and without warm-up.
        decision = next < run.plan.size() ? run.plan[next]
                                          : ChunkStartDecision{decision.start + run.layout.strideSamples, false};
        // With every worker busy, a result is awaited before the next chunk's audio is read. A
        // pool of two therefore holds the samples of at most two chunks, and a pool of one works
        // strictly in turn.
        if (freeWorkers.empty() && group.inFlight() > 0) collectNextResult();
        if (decision.start >= total) break;
        ++index;
    }
    // The merge needs every chunk, so the remaining tasks are collected here. A stop request ends
    // the wait with a cancellation and gives no partial result.
    while (group.inFlight() > 0) {
        if (stop.stop_requested()) {
            group.cancelAll();
            throw CancellationError();
        }
        collectNextResult();
    }

    std::vector<std::vector<ChunkToken>> lists;
    for (auto& slot : slots) {
        if (slot) lists.push_back(std::move(*slot));
    }

    std::vector<ChunkToken> merged;
    if (lists.size() == 1) {
        merged = enforceMonotonicTimestamps(std::move(lists.front()));
    } else if (lists.size() > 1) {
        const Vocabulary vocabulary = orderedVocabulary(primary);
        const auto safe = spliceSafeTokenIds(vocabulary);
        const auto variants = caseVariantCanonicalIds(vocabulary);
        merged = std::move(lists.front());
        for (std::size_t i = 1; i < lists.size(); ++i) merged = mergeChunks(merged, lists[i], safe, variants);
        // Merging can leave a later timestamp ahead of an earlier one at a seam, so the times are
        // straightened before the steps that follow use them.
        merged = enforceMonotonicTimestamps(std::move(merged));
        merged = collapseSeamWordDuplicates(merged, vocabulary);
        if (merged.size() > 1 && config.seamGapRepair()) {
            const float threshold = adaptiveSpeechRmsThreshold();
            // All tasks have been collected by now, so the first engine is idle and can be used
            // again for the repair.
            merged = repairSeamGaps(merged, *pool.engines.front(), decoderLayers, ASRConstants::maxModelSamples,
                                    config.seamGapRepairMinGapSeconds(), threshold, safe, vocabulary, language, stop);
        }
    }
    return assembleResult(primary, merged, total, startTime);
}

}  // namespace sonwright
