/*
 * Shrinks a run of frames to a fixed number of cache slots by scoring each frame for each speaker
 * and keeping the best pairs. compress drives the steps in a fixed order: score, disable, recency
 * bonus, two boosts, append silence rows, select, copy. All steps share one frame-major score
 * array, in which minus infinity marks a pair that is out of the running and plus infinity a
 * silence row that must win. The scores only decide which frames are kept; the cache receives the
 * original embeddings and probabilities.
 */
#include "sonwright/diarizer/core/SpeakerCacheCompression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

namespace {

constexpr float ln2 = 0.6931472f;
constexpr float infiniteScore = std::numeric_limits<float>::infinity();
constexpr float largest = std::numeric_limits<float>::max();

// rate x budget in single precision, truncated; a product no integer holds breaks the invariant
// that the rates are small positive shares.
std::int64_t share(float rate, std::int64_t budget) {
    // With the default parameters the budget is 188 / 4 - 3 = 44 frames per speaker, which gives
    // 33 strong, 66 weak and 22 minimum positive frames. The bound lies just below 2^63, because
    // casting a larger float to a 64-bit integer is undefined.
    const float product = rate * static_cast<float>(budget);
    if (!std::isfinite(product) || std::fabs(product) >= 9.2e18f) {
        fatalError("Speaker-cache budget is not a finite integer", "SpeakerCacheCompression");
    }
    return static_cast<std::int64_t>(product);
}

}  // namespace

std::vector<float> SpeakerCacheCompression::logPredScores(std::span<const float> preds, std::int64_t frameCount,
                                                          const Parameters& parameters) {
    const std::int64_t n = parameters.numSpeakers;
    const float t = parameters.predScoreThreshold;
    // A threshold above 1 would make the upper clip 1 - t negative, and the non-speech log would
    // then rise above 0.
    if (parameters.clipNegativeProbabilities && t > 1.0f) {
        fatalError("Speaker-cache score threshold above 1", "SpeakerCacheCompression");
    }
    std::vector<float> scores(at(frameCount * n));
    std::vector<float> nonSpeech(at(n));
    for (std::int64_t f = 0; f < frameCount; ++f) {
        const float* p = preds.data() + f * n;
        float sum = 0.0f;
        for (std::int64_t k = 0; k < n; ++k) {
            // Both branches compute ln max(1 - p, t) for p from 0 to 1: with p = 0.9 and t = 0.25
            // the first clips p to 0.75 and takes ln 0.25. They differ for a negative p, where the
            // first yields 0 and the second a positive log.
            nonSpeech[at(k)] = parameters.clipNegativeProbabilities
                                   ? std::log1p(-std::min(std::max(p[k], 0.0f), 1.0f - t))
                                   : std::log(std::min(std::max(1.0f - p[k], t), largest));
            sum += nonSpeech[at(k)];
        }
        for (std::int64_t k = 0; k < n; ++k) {
            const float speech = std::log(std::min(std::max(p[k], t), largest));
            // The speaker's own non-speech term cancels against its share of the sum, so the score
            // falls when others speak too. With t = 0.25, probabilities 0.9, 0.1, 0, 0 give
            // speaker 0 about 0.48; if speaker 1 also has 0.9, it drops to about -0.80.
            scores[at(f * n + k)] = speech - nonSpeech[at(k)] + sum + ln2;
        }
    }
    return scores;
}

void SpeakerCacheCompression::disableLowScores(std::span<const float> preds, std::span<float> scores,
                                               std::int64_t frameCount, std::int64_t numSpeakers,
                                               std::int64_t minPosScores) {
    // The counts need a full pass of their own, since whether a weak score is dropped depends on
    // the speaker's total over all frames. A speaker with too few positive scores keeps its
    // non-positive ones, so that it still has candidates.
    std::vector<std::int64_t> positives(at(numSpeakers), 0);
    for (std::int64_t i = 0; i < frameCount * numSpeakers; ++i) {
        if (preds[at(i)] > 0.5f && scores[at(i)] > 0.0f) ++positives[at(i % numSpeakers)];
    }
    for (std::int64_t i = 0; i < frameCount * numSpeakers; ++i) {
        if (preds[at(i)] <= 0.5f) {
            scores[at(i)] = -infiniteScore;
        } else if (scores[at(i)] <= 0.0f && positives[at(i % numSpeakers)] >= minPosScores) {
            scores[at(i)] = -infiniteScore;
        }
    }
}

void SpeakerCacheCompression::boostTopKScores(std::span<float> scores, std::int64_t frameCount,
                                              std::int64_t numSpeakers, std::int64_t k, float amount) {
    if (k <= 0 || frameCount <= 0) return;
    std::vector<std::int64_t> frames;
    frames.reserve(at(frameCount));
    for (std::int64_t s = 0; s < numSpeakers; ++s) {
        frames.clear();
        for (std::int64_t f = 0; f < frameCount; ++f) {
            // Disabled frames are left out, so they use up none of the k boosts.
            if (scores[at(f * numSpeakers + s)] != -infiniteScore) frames.push_back(f);
        }
        const auto keep = std::min<std::size_t>(at(k), frames.size());
        // Larger score first; among equal scores the earlier frame.
        const auto better = [&](std::int64_t a, std::int64_t b) {
            const float sa = scores[at(a * numSpeakers + s)];
            const float sb = scores[at(b * numSpeakers + s)];
            return sa != sb ? sa > sb : a < b;
        };
        // nth_element only moves the best `keep` frames to the front, unsorted; that is enough
        // because each gets the same amount. When `keep` covers the whole list there is nothing to
        // separate.
        if (keep < frames.size()) {
            std::nth_element(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(keep), frames.end(), better);
        }
        for (std::size_t i = 0; i < keep; ++i) scores[at(frames[i] * numSpeakers + s)] += amount;
    }
}

SpeakerCacheCompression::Selection SpeakerCacheCompression::topKIndices(std::span<const float> scores,
                                                                        std::int64_t frameCount,
                                                                        std::int64_t numSpeakers, std::int64_t k,
                                                                        std::int64_t silenceFrames,
                                                                        std::int64_t maxIndex) {
    Selection selection;
    if (k < 1) return selection;
    if (numSpeakers <= 0 || static_cast<std::int64_t>(scores.size()) < frameCount * numSpeakers) {
        fatalError("Speaker-cache selection over too few scores", "SpeakerCacheCompression");
    }
    const std::int64_t total = frameCount * numSpeakers;
    // A flat number is speaker x frameCount + frame, while the scores are frame-major, so the
    // number is split and recombined here.
    const auto scoreOf = [&](std::int64_t flat) {
        return scores[at((flat % frameCount) * numSpeakers + flat / frameCount)];
    };
    std::vector<std::int64_t> flat(at(total));
    std::iota(flat.begin(), flat.end(), 0);
    const auto better = [&](std::int64_t a, std::int64_t b) {
        const float sa = scoreOf(a);
        const float sb = scoreOf(b);
        return sa != sb ? sa > sb : a < b;
    };
    const auto keep = std::min(total, k);
    if (keep < total) {
        std::nth_element(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(keep), flat.end(), better);
    }
    // maxIndex marks an empty slot and must exceed every flat number, so that sorting puts empty
    // slots last and no real pair is mistaken for one. Slots beyond `total` also stay empty.
    selection.indices.assign(at(k), maxIndex);
    for (std::int64_t j = 0; j < keep; ++j) {
        if (scoreOf(flat[at(j)]) != -infiniteScore) selection.indices[at(j)] = flat[at(j)];
    }
    // Sorting by flat number groups the slots by speaker and keeps each speaker's frames in time
    // order, with the appended silence frames at the end of the block.
    std::sort(selection.indices.begin(), selection.indices.end());
    selection.isDisabled.assign(at(k), false);
    for (std::int64_t j = 0; j < k; ++j) {
        auto& index = selection.indices[at(j)];
        if (index != maxIndex) {
            // Drops the speaker and leaves the frame. With 203 frames, the last 3 of them silence,
            // number 405 is speaker 1, frame 202; as 202 >= 200, the slot is disabled.
            index %= frameCount;
            if (index < frameCount - silenceFrames) continue;
        }
        selection.isDisabled[at(j)] = true;
        index = 0;
    }
    return selection;
}

SpeakerCacheCompression::Cache SpeakerCacheCompression::compress(std::span<const float> embeddings,
                                                                 std::span<const float> preds,
                                                                 std::int64_t frameCount,
                                                                 std::span<const float> silenceEmbedding,
                                                                 const Parameters& parameters) {
    const std::int64_t n = parameters.numSpeakers;
    const std::int64_t d = parameters.embeddingDims;
    const std::int64_t capacity = parameters.cacheLength;
    const std::int64_t silence = parameters.silenceFramesPerSpeaker;
    // Each speaker's equal share of the cache, less its silence slots. The division needs a
    // non-zero numSpeakers.
    const std::int64_t perSpeaker = capacity / n - silence;
    const std::int64_t strong = share(parameters.strongBoostRate, perSpeaker);
    const std::int64_t weak = share(parameters.weakBoostRate, perSpeaker);
    const std::int64_t minPos = share(parameters.minPosScoresRate, perSpeaker);

    // Probabilities beyond the array read as 0, as their frames were never predicted.
    std::vector<float> probabilities(at(frameCount * n), 0.0f);
    std::copy_n(preds.begin(), std::min(preds.size(), probabilities.size()), probabilities.begin());
    auto scores = logPredScores(probabilities, frameCount, parameters);
    disableLowScores(probabilities, scores, frameCount, n, minPos);

    // The bonus goes to frames from index `capacity` on, and comes before the boosts because it
    // can change which frames rank highest.
    if (!parameters.recencyBonusOnlyWhenPositive || (parameters.scoresBoostLatest > 0 && frameCount > capacity)) {
        for (std::int64_t i = capacity * n; i < frameCount * n; ++i) {
            if (scores[at(i)] != -infiniteScore) scores[at(i)] += parameters.scoresBoostLatest;
        }
    }
    if (n >= 1 && frameCount >= 1) {
        // The strong boost runs first and lifts its frames further above the rest, so a larger
        // weak boost includes them again. With the defaults and enough enabled frames, a speaker's
        // best 33 gain 3 ln 2 in all and the next 33 gain ln 2.
        if (strong >= 1) boostTopKScores(scores, frameCount, n, std::min(strong, frameCount), 2.0f * ln2);
        if (weak >= 1) boostTopKScores(scores, frameCount, n, std::min(weak, frameCount), ln2);
    }
    // Appended after the boosts, so these rows take no boost from a real frame. Infinity puts them
    // ahead of every finite score: by default 4 x 3 = 12 of the 188 slots are silence, leaving 176
    // for real frames.
    scores.insert(scores.end(), at(std::max<std::int64_t>(silence, 0) * n), infiniteScore);
    const auto selection = topKIndices(scores, frameCount + silence, n, capacity, silence, parameters.maxIndex);

    Cache cache;
    cache.embeddings.assign(at(capacity * d), 0.0f);
    cache.predictions.assign(at(capacity * n), 0.0f);
    for (std::int64_t j = 0; j < capacity; ++j) {
        float* slot = cache.embeddings.data() + j * d;
        if (selection.isDisabled[at(j)]) {
            std::copy_n(silenceEmbedding.begin(), std::min<std::size_t>(silenceEmbedding.size(), at(d)), slot);
            continue;
        }
        // A frame picked for two speakers has two flat numbers and so fills two slots, one in each
        // block.
        const std::int64_t i = selection.indices[at(j)];
        const auto embeddingStart = at(i * d);
        if (embeddingStart < embeddings.size()) {
            std::copy_n(embeddings.begin() + static_cast<std::ptrdiff_t>(embeddingStart),
                        std::min<std::size_t>(at(d), embeddings.size() - embeddingStart), slot);
        }
        const auto predStart = at(i * n);
        if (predStart < preds.size()) {
            std::copy_n(preds.begin() + static_cast<std::ptrdiff_t>(predStart),
                        std::min<std::size_t>(at(n), preds.size() - predStart), cache.predictions.data() + j * n);
        }
    }
    return cache;
}

}  // namespace sonwright
