// The embedding stage of the offline pipeline: every local speaker of every segmentation
// window with enough clean speech becomes a 256-value embedding and its PLDA row. Windows are
// batched through the filter bank (up to modelBatchLimit), each speaker's mask is resampled to
// the embedding model's frame count, and embeddings are projected in batches.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

#include "coreml/MLMultiArray.hpp"
#include "platform/Channel.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"
#include "sonwright/diarizer/offline/WeightInterpolation.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

// A window waiting in the filter-bank batch.
struct OfflineChunkBatchInfo {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    // Indexed by segmentation frame, then by local speaker; acceptChunk has checked that the rows
    // are equally long.
    std::vector<std::vector<float>> speakerWeights;
};

// An embedding waiting for its PLDA batch: a record whose rho128 is still empty.
using OfflineEmbeddingPending = TimedEmbedding;

// The last computed embedding of one local speaker slot.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double perItem(double total, std::int64_t count) { return count < 1 ? 0.0 : total / static_cast<double>(count); }

// Runs over the length of `a`, so `b` must be at least as long.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return sum;
}

// Compares the cosine similarity of two masks with the threshold. For {1, 1, 0, 0} and {1, 1, 1,
// 0} the dot product is 2 and the norms multiply to about 2.449, giving 0.816: reused at a
// threshold of 0.8, computed anew at 0.9.
bool reusesCachedEmbedding(const std::vector<float>& mask, const CachedSpeakerEmbedding& cached, float threshold) {
    // Masks that cannot be compared count as similarity 0, which passes only at a threshold of 0
    // or lower. The size check also keeps dot() from reading past the shorter mask.
    if (mask.empty() || mask.size() != cached.mask.size()) return threshold <= 0.0f;
    const double denominator = std::sqrt(dot(mask, mask)) * std::sqrt(dot(cached.mask, cached.mask));
    if (denominator <= 0.0) return threshold <= 0.0f;
    return dot(mask, cached.mask) / denominator >= static_cast<double>(threshold);
}

// One extraction call's batches, cache, counters and durations.
class Extraction {
public:
    // Borrows the extractor and the source, so both must outlive the object. windowBuffer_ is
    // sized from windowSamples_, which therefore has to stay declared before it. A filter-bank
    // batch holds at most 32 windows even when modelBatchLimit is higher.
    Extraction(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source)
        : extractor_(extractor),
          source_(source),
          fbankBatchSize_(std::min<std::int64_t>(extractor.modelBatchLimit, 32)),
          pldaBatchSize_(std::max<std::int64_t>(1, std::min(extractor.modelBatchLimit, extractor.config.embedding.batchSize))),
          windowSamples_(extractor.windowSamples()),
          total_(source.sampleCount()),
          windowBuffer_(static_cast<std::size_t>(std::max<std::int64_t>(0, windowSamples_)), 0.0f),
          skip_(extractor.config.embedding.skipStrategy) {
        results_.reserve(static_cast<std::size_t>(8 * std::max<std::int64_t>(1, extractor.config.embedding.batchSize)));
    }

    // Drains the stream until it is finished, then empties the two partly filled batches. The
    // results are moved out at the end, so an Extraction serves one run; cancellation leaves by
    // exception, without partial results.
    std::vector<TimedEmbedding> run(platform::Channel<SegmentationChunk>& stream, std::stop_token stop) {
        performEmbeddingWarmup();
        while (true) {
            if (stop.stop_requested()) throw CancellationError();
            auto chunk = stream.receive(stop);
            // An empty result can mean a finished stream or a requested stop, so the token is read
            // again; otherwise a cut-short run would be returned as complete.
            if (!chunk) {
                if (stop.stop_requested()) throw CancellationError();
                break;
            }
            acceptChunk(std::move(*chunk));
        }
        // The filter-bank batch goes first because processing it can add records to the PLDA
        // batch.
        if (!batchInfos_.empty()) processFbankBatch();
        if (!pendingEmbeddings_.empty()) flushEmbeddingBatch(stop);
        writeStatistics();
        return std::move(results_);
    }

private:
    bool cachesEmbeddings() const { return skip_.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Case::maskSimilarity; }

    // Sends one silent window with all-zero weights through both models outside the timers, so
    // work a model does on its first prediction stays out of the reported durations. A
    // std::exception here is logged and the run goes on.
    void performEmbeddingWarmup() {
        try {
            std::fill(windowBuffer_.begin(), windowBuffer_.end(), 0.0f);
            const auto features = extractor_.runFbankModel(extractor_.prepareFbankInput(windowBuffer_.data(), windowSamples_));
            const std::vector<float> zeros(static_cast<std::size_t>(std::max<std::int64_t>(0, extractor_.weightFrameCount)), 0.0f);
            (void)extractor_.runEmbeddingModel(features, extractor_.prepareWeightsInput(zeros));
        } catch (const std::exception& error) {
            extractor_.logger.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
        }
    }

    // Settles a window's times, cuts its samples from the source and queues both. A chunk without
    // frames, or one that starts at or after the end of the audio, is dropped and not counted in
    // windows_.
    void acceptChunk(SegmentationChunk chunk) {
        const auto frames = static_cast<std::int64_t>(chunk.speakerWeights.size());
        if (frames == 0) return;
        const auto& segmentation = extractor_.config.segmentation;
        // Without a positive duration the frames share the window evenly: 10 s over 500 frames
        // gives 0.02 s.
        const double frameDuration =
            chunk.frameDuration > 0.0 ? chunk.frameDuration : segmentation.windowDurationSeconds / static_cast<double>(frames);
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : segmentation.windowDurationSeconds * static_cast<double>(chunk.chunkIndex);
        // Clamped while still a double, since converting an out-of-range double to an integer is
        // undefined. At 16000 Hz an offset of 1.5 s gives sample 24000 and a negative one gives 0;
        // `offset` itself keeps its value for the record times.
        const double startPosition = std::round(offset * static_cast<double>(segmentation.sampleRate));
        const auto start = static_cast<std::int64_t>(std::clamp(startPosition, 0.0, static_cast<double>(total_)));
        const auto end = std::min(total_, start + windowSamples_);
        const auto count = end - start;
        if (count <= 0) return;

        // A ragged chunk would make the mask loop read past a row.
        const auto speakers = chunk.speakerWeights.front().size();
        for (const auto& row : chunk.speakerWeights) {
            if (row.size() != speakers) {
                throw OfflineDiarizationError::processingFailed(
                    "Segmentation chunk " + std::to_string(chunk.chunkIndex) + " has rows of " + std::to_string(speakers) +
                    " and " + std::to_string(row.size()) + " speaker weights");
            }
        }

        std::fill(windowBuffer_.begin(), windowBuffer_.end(), 0.0f);
        source_.copySamples(windowBuffer_.data(), start, windowSamples_);
        // The samples are copied into an array, so windowBuffer_ can be refilled while this window
        // waits for its batch.
        audioArrays_.push_back(extractor_.prepareFbankInput(windowBuffer_.data(), count));
        ++windows_;
        // Must stay in step with audioArrays_, since features are matched to windows by position.
        // The weights are moved, so `chunk` no longer holds them.
        batchInfos_.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
        if (static_cast<std::int64_t>(batchInfos_.size()) >= fbankBatchSize_) processFbankBatch();
    }

    // Runs the waiting windows through the filter bank in one call, then handles them in arrival
    // order, which also decides the earlier mask a cached speaker is compared with.
    void processFbankBatch() {
        const auto began = Clock::now();
        const auto features = extractor_.runFbankBatch(audioArrays_);
        fbankTime_ += Clock::now() - began;
        ++fbankBatches_;
        if (features.size() != batchInfos_.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(batchInfos_.size()) + ")");
        }
        for (std::size_t i = 0; i < batchInfos_.size(); ++i) processChunk(batchInfos_[i], features[i]);
        // A cached embedding is reused only within one filter-bank batch.
        if (cachesEmbeddings()) cache_.clear();
        batchInfos_.clear();
        audioArrays_.clear();
    }

    // Turns one window into at most one record per local speaker: choose a mask, resample it,
    // compute or reuse the embedding, queue the record for PLDA. A speaker without a usable mask
    // is skipped and the others go on.
    void processChunk(const OfflineChunkBatchInfo& info, const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures) {
        const auto frames = static_cast<std::int64_t>(info.speakerWeights.size());
        if (frames == 0) return;
        const auto speakers = static_cast<std::int64_t>(info.speakerWeights.front().size());
        if (speakers == 0) return;
        const auto& embeddingConfig = extractor_.config.embedding;
        // The shortest segment in whole frames, rounded up and at least 1: 0.25 s at 0.1 s per
        // frame is 2.5, so 3 frames.
        const float minActiveFrames =
            info.frameDuration > 0.0
                ? static_cast<float>(std::max<std::int64_t>(
                      1, static_cast<std::int64_t>(std::ceil(embeddingConfig.minSegmentDurationSeconds / info.frameDuration))))
                : 1.0f;

        std::vector<char> overlap(static_cast<std::size_t>(frames), 0);
        // Row j of `activity` is speaker j's weight over the window.
        std::vector<std::vector<float>> activity(static_cast<std::size_t>(speakers), std::vector<float>(static_cast<std::size_t>(frames)));
        for (std::int64_t f = 0; f < frames; ++f) {
            const auto& row = info.speakerWeights[static_cast<std::size_t>(f)];
            int active = 0;
            for (std::int64_t j = 0; j < speakers; ++j) {
                activity[static_cast<std::size_t>(j)][static_cast<std::size_t>(f)] = row[static_cast<std::size_t>(j)];
                if (row[static_cast<std::size_t>(j)] > 0.001f) ++active;
            }
            // With overlap exclusion on, a row {0.7, 0.3, 0} has two active speakers and is
            // marked; {0.9, 0, 0} is not.
            overlap[static_cast<std::size_t>(f)] = embeddingConfig.excludeOverlap && active >= 2;
        }

        for (std::int64_t j = 0; j < speakers; ++j) {
            auto maskBegan = Clock::now();
            const auto& mask = activity[static_cast<std::size_t>(j)];
            const float full = std::accumulate(mask.begin(), mask.end(), 0.0f);
            if (full <= 0.0f) {
                rejectMask(maskBegan);
                continue;
            }
            std::vector<float> clean = mask;
            if (embeddingConfig.excludeOverlap) {
                for (std::size_t f = 0; f < clean.size(); ++f)
                    if (overlap[f]) clean[f] = 0.0f;
            }
            // This is summed weight, not a count of frames: 200 frames at 0.5 give 100, as much as
            // 100 frames at full weight.
            const float cleanSum = std::accumulate(clean.begin(), clean.end(), 0.0f);
            // The speaker must cover a fifth of the window with non-overlapped weight.
            if (cleanSum < 0.2f * static_cast<float>(frames)) {
                rejectMask(maskBegan);
                continue;
            }
            float active = cleanSum;
            std::vector<float> chosen;
            // Matters when minActiveFrames is larger than a fifth of the window, as smaller sums
            // are already rejected. In a 500-frame window with a minimum of 150, a clean sum of
            // 120 passes the bound of 100 but falls back to the full mask, overlap included.
            if (cleanSum < minActiveFrames) {
                ++fallbackMasks_;
                chosen = mask;
                active = full;
            } else {
                chosen = std::move(clean);
            }
            if (active <= 0.0f) {
                rejectMask(maskBegan);
                continue;
            }
            maskTime_ += Clock::now() - maskBegan;

            const auto resampleBegan = Clock::now();
            std::vector<float> weights;
            // The mask has one value per segmentation frame, while the model expects
            // weightFrameCount values. `chosen` stays intact, because the cache and the frame
            // range below work in segmentation frames.
            if (extractor_.weightFrameCount >= 1) {
                if (static_cast<std::int64_t>(chosen.size()) == extractor_.weightFrameCount) {
                    weights = chosen;
                } else {
                    weights = WeightInterpolation::InterpolationCoefficients(frames, extractor_.weightFrameCount).interpolate(chosen);
                }
            }
            resampleTime_ += Clock::now() - resampleBegan;
            // A speaker left with no weight after resampling is counted as an empty mask and does
            // not reach the model.
            if (weights.empty() || std::accumulate(weights.begin(), weights.end(), 0.0f) <= 0.0f) {
                ++emptyMasks_;
                continue;
            }

            std::vector<float> embedding;
            // Keyed by local speaker index, so a mask is compared with the same slot in an earlier
            // window of the batch. With caching off, the end iterator leads to the model branch.
            const auto cached = cachesEmbeddings() ? cache_.find(j) : cache_.end();
            if (cached != cache_.end() && reusesCachedEmbedding(chosen, cached->second, skip_.threshold)) {
                // A hit takes the embedding computed from an earlier window's audio. The cache
                // entry is left as it was, so later masks are still compared with the mask that
                // produced the embedding, and small changes cannot add up unnoticed.
                ++skipped_;
                embedding = cached->second.embedding;
            } else {
                const auto embeddingBegan = Clock::now();
                embedding = extractor_.runEmbeddingModel(fbankFeatures, extractor_.prepareWeightsInput(weights));
                embeddingTime_ += Clock::now() - embeddingBegan;
                if (cachesEmbeddings()) cache_[j] = {chosen, embedding};
            }

            // Both stay 0 when no weight exceeds 0.001.
            std::int64_t startFrame = 0;
            std::int64_t endFrame = 0;
            const auto first = std::find_if(chosen.begin(), chosen.end(), [](float v) { return v > 0.001f; });
            if (first != chosen.end()) {
                startFrame = first - chosen.begin();
                const auto last = std::find_if(chosen.rbegin(), chosen.rend(), [](float v) { return v > 0.001f; });
                // The last active frame, inclusive: in {0, 0.5, 0.5, 0} the reverse search stops
                // at index 2, rend() - last is 3, and endFrame is 2.
                endFrame = static_cast<std::int64_t>(chosen.rend() - last) - 1;
            }
            ++valid_;
            activeWeightSum_ += static_cast<double>(active);
            const double startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame);
            // One frame is added because endFrame is inclusive: frames 1 to 2 of 0.02 s in a
            // window at 10 s span 10.02 s to 10.06 s.
            const double endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1);
            pendingEmbeddings_.push_back(embedding);
            pending_.push_back({info.chunkIndex, j, startFrame, endFrame, std::move(chosen), startTime, endTime, std::move(embedding), {}});
            // An empty stop token never signals a stop, so cancellation during this flush is left
            // to the checks in run().
            if (static_cast<std::int64_t>(pending_.size()) >= pldaBatchSize_) flushEmbeddingBatch({});
        }
        // Rejected speakers are included, since maskTime_ covers them too.
        evaluated_ += speakers;
    }

    void rejectMask(Clock::time_point maskBegan) {
        ++emptyMasks_;
        maskTime_ += Clock::now() - maskBegan;
    }

    // Projects the waiting embeddings in one call and completes their records in the order they
    // were queued, so results follow window order, then speaker order. Rows are matched to records
    // by position, hence the size check.
    void flushEmbeddingBatch(std::stop_token stop) {
        const auto began = Clock::now();
        const auto rows = extractor_.pldaTransform.transform(pendingEmbeddings_, stop);
        pldaTime_ += Clock::now() - began;
        ++pldaBatches_;
        transformed_ += static_cast<std::int64_t>(rows.size());
        if (rows.size() != pending_.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pending_.size()) + ", got " +
                                                            std::to_string(rows.size()) + ")");
        }
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            auto& record = pending_[i];
            record.rho128 = rows[i];
            results_.push_back(std::move(record));
        }
        pending_.clear();
        pendingEmbeddings_.clear();
    }

    void writeStatistics() const {
        const auto& logger = extractor_.logger;
        if (valid_ < 1) {
            logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            // The mean is over summed weight: two records with 100 and 150 give 125.00.
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) +
                         " (meanActiveFrames=" + NumberText::fixed(activeWeightSum_ / static_cast<double>(valid_), 2) +
                         ", fallbackMasks=" + std::to_string(fallbackMasks_) + ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
        }
        if (windows_ < 1 && evaluated_ < 1 && transformed_ < 1) return;
        const auto total = [](Clock::duration duration) { return NumberText::fixed(milliseconds(duration), 2); };
        const auto per = [](Clock::duration duration, std::int64_t count) {
            return NumberText::fixed(perItem(milliseconds(duration), count), 3);
        };
        std::string line = "Embedding timings: fbankTotal=" + total(fbankTime_) + "ms (perWindow=" + per(fbankTime_, windows_) +
                           "ms), maskPrepTotal=" + total(maskTime_) + "ms (perEval=" + per(maskTime_, evaluated_) +
                           "ms), resampleTotal=" + total(resampleTime_) + "ms (perValid=" + per(resampleTime_, valid_) +
                           "ms), embeddingTotal=" + total(embeddingTime_) + "ms (perValid=" + per(embeddingTime_, valid_) +
                           "ms), pldaTotal=" + total(pldaTime_) + "ms (perValid=" + per(pldaTime_, valid_) +
                           "ms), batches(fbank=" + std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) + ")";
        // Reused embeddings are also counted in valid_, so 3 reused out of 12 appears as 3/12.
        if (skipped_ >= 1) line += ", skipped=" + std::to_string(skipped_) + "/" + std::to_string(valid_);
        logger.debug(line);
        OfflineEmbeddingExtractor::emitProfileLog(line);
    }

    const OfflineEmbeddingExtractor& extractor_;
    const AudioSampleSource& source_;
    const std::int64_t fbankBatchSize_;
    const std::int64_t pldaBatchSize_;
    const std::int64_t windowSamples_;
    const std::int64_t total_;
    std::vector<float> windowBuffer_;
    const OfflineDiarizerConfig::EmbeddingSkipStrategy skip_;

    // Parallel to batchInfos_: entry i of each belongs to the same window.
    std::vector<std::shared_ptr<coreml::MLMultiArray>> audioArrays_;
    std::vector<OfflineChunkBatchInfo> batchInfos_;
    // Parallel to pending_: entry i is a copy of that record's embedding, in the plain form the
    // PLDA transform takes.
    std::vector<std::vector<float>> pendingEmbeddings_;
    std::vector<OfflineEmbeddingPending> pending_;
    // Stays empty unless the skip strategy is maskSimilarity.
    std::map<std::int64_t, CachedSpeakerEmbedding> cache_;
    std::vector<TimedEmbedding> results_;

    // valid_ counts computed and reused embeddings; emptyMasks_ counts masks dropped before or
    // after resampling.
    std::int64_t windows_ = 0, fbankBatches_ = 0, pldaBatches_ = 0, transformed_ = 0, evaluated_ = 0, valid_ = 0,
                 skipped_ = 0, fallbackMasks_ = 0, emptyMasks_ = 0;
    double activeWeightSum_ = 0.0;
    Clock::duration fbankTime_{}, maskTime_{}, resampleTime_{}, embeddingTime_{}, pldaTime_{};
};

}  // namespace

// A fresh Extraction per call keeps batches, cache and counters out of the extractor, so one
// call's cache cannot affect the next.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         platform::Channel<SegmentationChunk>& segmentationStream,
                                                                         std::stop_token stop) const {
    return Extraction(*this, audioSource).run(segmentationStream, std::move(stop));
}

// Replays a finished segmentation through the streaming overload. The chunks are all queued before
// the first is received, so this depends on send() not waiting for a receiver, and the copied
// weights are held in memory together.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    platform::Channel<SegmentationChunk> stream;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // A skipped chunk leaves a gap in the numbering, since chunkIndex is the position `i`.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config.segmentation.windowDurationSeconds * static_cast<double>(i);
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        stream.send(std::move(chunk));
    }
    // Without this the run would wait in receive() after the last chunk.
    stream.finish();
    return extractEmbeddings(audioSource, stream, std::move(stop));
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    // A local source is enough, because the call below returns after the whole run.
    const ArrayAudioSampleSource source(std::move(audio));
    return extractEmbeddings(source, segmentation, std::move(stop));
}

}  // namespace sonwright
