#pragma once
// Compression of an end-to-end diarizer's speaker cache: out of F frames of embeddings and
// their per-speaker probabilities, keep the K that characterise each speaker best, grouped by
// speaker, each speaker's block closed by a few slots holding a silence embedding.
//
// All arrays are frame-major: speaker k of frame f at f x numSpeakers + k, value d of the
// embedding of frame f at f x embeddingDims + d. Pure functions; any thread.
//
// The steps are public so that their rules test on their own:
//   scores     a(f, k) = ln max(p, t), b(f, k) = ln max(1 - p, t),
//              score(f, k) = a(f, k) - b(f, k) + sum over k' of b(f, k') + ln 2;
//   disabling  probability <= 0.5: -inf; score <= 0 of a speaker with at least minPos frames
//              above 0.5 that score above 0: -inf;
//   boosting   per speaker the k best finite scores (ties: the earlier frame) get `amount`;
//   selection  the k best of all scores, numbered speaker x T + frame (ties: the lower number),
//              sorted by number; -inf and the appended silence frames select a silence slot.

#include <cstdint>
#include <span>
#include <vector>

namespace sonwright {

struct SpeakerCacheCompression {
    struct Parameters {
        std::int64_t numSpeakers = 4;
        std::int64_t embeddingDims = 512;
        // K: frames in a compressed cache.
        std::int64_t cacheLength = 188;
        // Silence slots that close each speaker's block.
        std::int64_t silenceFramesPerSpeaker = 3;
        float predScoreThreshold = 0.25f;
        float scoresBoostLatest = 0.05f;
        float strongBoostRate = 0.75f;
        float weakBoostRate = 1.5f;
        float minPosScoresRate = 0.5f;
        std::int64_t maxIndex = 99999;
        // Probabilities below 0 count as 0 in the non-speech term (its log is then 0, never
        // above); without it 1 - p is used as it is.
        bool clipNegativeProbabilities = true;
        // The recency bonus goes to the frames past the cache's capacity only when it is
        // positive; otherwise it is added whatever its sign.
        bool recencyBonusOnlyWhenPositive = false;
    };

    struct Selection {
        std::vector<std::int64_t> indices;
        std::vector<bool> isDisabled;
    };

    struct Cache {
        std::vector<float> embeddings;   // cacheLength x embeddingDims
        std::vector<float> predictions;  // cacheLength x numSpeakers
    };

    static std::vector<float> logPredScores(std::span<const float> preds, std::int64_t frameCount,
                                            const Parameters& parameters);
    static void disableLowScores(std::span<const float> preds, std::span<float> scores, std::int64_t frameCount,
                                 std::int64_t numSpeakers, std::int64_t minPosScores);
    static void boostTopKScores(std::span<float> scores, std::int64_t frameCount, std::int64_t numSpeakers,
                                std::int64_t k, float amount);
    // The k selected slots over `frameCount` frames whose last `silenceFrames` are the appended
    // silence frames; disabled entries hold 0. Empty lists when k < 1.
    static Selection topKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t numSpeakers,
                                 std::int64_t k, std::int64_t silenceFrames, std::int64_t maxIndex);

    // The compressed cache of exactly cacheLength slots out of `frameCount` frames of `embeddings`
    // and `preds`; disabled slots hold `silenceEmbedding` and zero probabilities. Values an
    // index would read past either array stay 0.
    static Cache compress(std::span<const float> embeddings, std::span<const float> preds, std::int64_t frameCount,
                          std::span<const float> silenceEmbedding, const Parameters& parameters);
};

}  // namespace sonwright
