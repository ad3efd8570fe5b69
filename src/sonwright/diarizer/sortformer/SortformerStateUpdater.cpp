/*
 * Folds one chunk's model output into the streaming state and hands back the chunk's
 * probabilities. streamingUpdate refreshes the FIFO predictions, checks and slices the chunk,
 * copies out the result, and only then grows the FIFO. Above the FIFO limit, the oldest frames
 * first feed updateSilenceProfile and then move to the speaker cache, which compressSpkcache
 * shrinks above its own limit. Embeddings, predictions and counts must change by the same number
 * of frames, except that the cache has no predictions before its first overflow.
 */
#include "sonwright/diarizer/sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sonwright/diarizer/core/SpeakerCacheCompression.hpp"
#include "sonwright/diarizer/sortformer/SortformerError.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

namespace {

std::string shortfall(const char* what, std::int64_t needed, std::size_t available) {
    return std::string(what) + std::to_string(needed) + " > " + std::to_string(available);
}

void append(std::vector<float>& to, std::span<const float> values) { to.insert(to.end(), values.begin(), values.end()); }

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t d = config_.preEncoderDims;
    // These counts are taken before the state changes, because preds is laid out by the cache and
    // FIFO lengths the model saw; offsets built from the grown lengths would point at other
    // frames.
    const std::int64_t cached = state.spkcacheLength;
    const std::int64_t queued = state.fifoLength;
    const auto predCount = preds.size();

    // The model's newest view of the FIFO frames replaces the older one.
    if (queued > 0) {
        const std::int64_t needed = (cached + queued) * n;
        if (static_cast<std::int64_t>(predCount) < needed) {
            throw SortformerError::insufficientPredsLength(
                shortfall("Not enough predictions for FIFO in streaming update: ", needed, predCount));
        }
        state.fifoPreds.emplace(preds.begin() + cached * n, preds.begin() + needed);
    }

    // A chunk with fewer frames than its contexts has no own frames to take; a negative count
    // would slice backwards.
    const std::int64_t frames = static_cast<std::int64_t>(chunk.size()) / d;
    const std::int64_t own = frames - leftContext - rightContext;
    const std::int64_t ownEnd = (leftContext + own) * d;
    // With 6 frames, left context 1 and right context 7, own is -2 and ownEnd is negative, so the
    // size test alone would let the chunk through. An own count of 0 passes and confirms no
    // frames.
    if (own < 0 || static_cast<std::int64_t>(chunk.size()) < ownEnd) {
        throw SortformerError::insufficientChunkLength(
            shortfall("Not enough chunk embeddings for streaming update: ",
                      std::max(ownEnd, (leftContext + rightContext) * d), chunk.size()));
    }
    const auto ownEmbeddings = chunk.subspan(at(leftContext * d), at(own * d));

    // Skips the cache, the FIFO and the left context. With 10 cached, 5 queued, 1 left, 6 own and
    // 7 right frames and 4 speakers, the confirmed values are 64 to 87 and the tentative ones 88
    // to 115.
    const std::int64_t start = (cached + queued + leftContext) * n;
    const std::int64_t end = start + own * n;
    const std::int64_t lookEnd = end + rightContext * n;
    if (static_cast<std::int64_t>(predCount) < lookEnd) {
        throw SortformerError::insufficientPredsLength(
            static_cast<std::int64_t>(predCount) < end
                ? shortfall("Not enough predictions for chunk in streaming update: ", end, predCount)
                : shortfall("Not enough predictions for tentative predictions in streaming update: ", lookEnd,
                            predCount));
    }
    StreamingUpdateResult result{std::vector<float>(preds.begin() + start, preds.begin() + end),
                                 std::vector<float>(preds.begin() + end, preds.begin() + lookEnd), n};

    append(state.fifo, ownEmbeddings);
    state.fifoLength = queued + own;
    // The queued rows were replaced from preds above, so the new rows land directly behind them
    // and row i still belongs to FIFO frame i.
    if (state.fifoPreds) {
        append(*state.fifoPreds, result.confirmed);
    } else {
        state.fifoPreds = result.confirmed;
    }
    // Up to fifoLen frames stay queued and the cache is untouched. Beyond that a whole update
    // period leaves at once: with fifoLen 40, a period of 30 and 46 queued frames, max(6, 30)
    // takes 30 and 16 stay.
    if (state.fifoLength <= config_.fifoLen) return result;

    // At least the update period, at least the overflow, never more than the FIFO holds.
    const std::int64_t popped =
        std::min(std::max(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod), state.fifoLength);
    if (!state.fifoPreds) {
        logger_.error("FIFO predictions are nil immediately after updating them during streaming update. THIS SHOULD "
                      "NEVER HAPPEN!");
        return result;
    }
    const std::vector<float> poppedEmbeddings(state.fifo.begin(), state.fifo.begin() + popped * d);
    const std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + popped * n);
    // Runs before any compression in this update, so the silence mean handed to compress already
    // includes the frames leaving now.
    updateSilenceProfile(state, poppedEmbeddings, poppedPreds, popped);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popped * d);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popped * n);
    state.fifoLength -= popped;

    append(state.spkcache, poppedEmbeddings);
    state.spkcacheLength += popped;
    // Before the first overflow there is nothing to append to, and these rows can be dropped:
    // preds brings fresh rows for the cached frames at each update, which the overflow branch
    // reads.
    if (state.spkcachePreds) append(*state.spkcachePreds, poppedPreds);
    if (state.spkcacheLength <= config_.spkcacheLen) return result;

    if (!state.spkcachePreds) {
        // The first overflow: the model's own predictions for the cache frames it was shown.
        std::vector<float> cachePreds(preds.begin(), preds.begin() + cached * n);
        // cached still excludes the frames popped in this call, so their rows have to follow to
        // match spkcacheLength.
        append(cachePreds, poppedPreds);
        state.spkcachePreds = std::move(cachePreds);
    }
    compressSpkcache(state);
    return result;
}

// Folds each frame whose speaker probabilities sum to less than silenceThreshold into a running
// mean, so no past silent frames need storing.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t d = config_.preEncoderDims;
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float sum = 0.0f;
        for (std::int64_t k = 0; k < n && at(i * n + k) < preds.size(); ++k) sum += preds[at(i * n + k)];
        if (sum >= config_.silenceThreshold) continue;
        const auto c = static_cast<float>(state.silenceFrameCount);
        auto& mean = state.meanSilenceEmbedding;
        for (std::int64_t k = 0; k < d && at(k) < mean.size() && at(i * d + k) < embs.size(); ++k) {
            // A mean of 2.0 over 3 frames and a new value of 6.0 give (2.0 x 3 + 6.0) / 4 = 3.0.
            mean[at(k)] = (mean[at(k)] * c + embs[at(i * d + k)]) / (c + 1.0f);
        }
        ++state.silenceFrameCount;
    }
}

// Replaces both cache arrays and the count together. The count comes from the configuration, so
// compress has to return exactly spkcacheLen frames for later offsets to hold.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    SpeakerCacheCompression::Parameters parameters{
        .numSpeakers = config_.numSpeakers,
        .embeddingDims = config_.preEncoderDims,
        .cacheLength = config_.spkcacheLen,
        .silenceFramesPerSpeaker = config_.spkcacheSilFramesPerSpk,
        .predScoreThreshold = config_.predScoreThreshold,
        .scoresBoostLatest = config_.scoresBoostLatest,
        .strongBoostRate = config_.strongBoostRate,
        .weakBoostRate = config_.weakBoostRate,
        .minPosScoresRate = config_.minPosScoresRate,
        .maxIndex = config_.maxIndex,
        .clipNegativeProbabilities = true,
        .recencyBonusOnlyWhenPositive = false,
    };
    auto cache = SpeakerCacheCompression::compress(state.spkcache, *state.spkcachePreds, state.spkcacheLength,
                                                   state.meanSilenceEmbedding, parameters);
    // assign keeps the capacity reserved for the frames that arrive before the next compression.
    state.spkcache.assign(cache.embeddings.begin(), cache.embeddings.end());
    state.spkcachePreds = std::move(cache.predictions);
    state.spkcacheLength = config_.spkcacheLen;
}

// Strongly negative inputs make the exponential infinite and the result 0; an input of 0 gives
// 0.5.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> result(values.size());
    std::transform(values.begin(), values.end(), result.begin(),
                   [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return result;
}

}  // namespace sonwright
