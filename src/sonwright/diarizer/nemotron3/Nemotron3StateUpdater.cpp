/*
 * Commits one processed chunk to a stream's memory. update() checks the contexts and output sizes,
 * then joins the FIFO and the chunk's valid core rows in local buffers, decides how many of the
 * oldest rows leave and writes the rest back. Rows that leave are appended to the speaker cache
 * while they fit; otherwise cache and rows are compressed together. The lengths read from the
 * state on entry locate the rows of the packed predictions, so the state must still be the one the
 * model ran this chunk with.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3StateUpdater.hpp"

#include <algorithm>
#include <string>

#include "sonwright/diarizer/core/SpeakerCacheCompression.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

namespace {

// Copies `rows` rows of `width` values from row `from` of `source` to row `to` of `destination`.
void copyRows(std::span<const float> source, std::int64_t from, std::int64_t rows, std::int64_t width,
              std::vector<float>& destination, std::int64_t to) {
    // Neither side is checked or resized here: the destination must already hold `to` + `rows`
    // rows. Zero rows copy nothing.
    std::copy_n(source.begin() + from * width, rows * width, destination.begin() + to * width);
}

// A longer output passes, since the packed predictions end in padding rows that are not read.
void requireValues(const char* output, std::size_t held, std::int64_t needed) {
    if (static_cast<std::int64_t>(held) < needed) {
        throw Nemotron3Error::inferenceFailed(std::string(output) + " holds " + std::to_string(held) +
                                              " values, expected at least " + std::to_string(needed));
    }
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings,
                                                   std::int64_t chunkEncLength, std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    const auto& c = config_;
    const std::int64_t n = c.numSpeakers, d = c.preEncoderDims, u = c.upsampleFactor;
    const std::int64_t capacity = c.spkcacheLen, fifoCapacity = c.fifoLen;
    const std::int64_t frames = c.chunkEncFrames();
    if (lc < 0 || rc < 0 || lc + rc > frames) {
        throw Nemotron3Error::invalidState("chunk contexts lc " + std::to_string(lc) + " and rc " + std::to_string(rc) +
                                           " exceed the chunk's " + std::to_string(frames) + " encoder frames");
    }
    const std::int64_t l = state.spkcacheLength;
    const std::int64_t fifoRows = state.fifoLength;
    // The check above keeps the upper bound from going negative, which clamp requires. With 12
    // encoder frames, lc 1 and rc 2, a full chunk gives min(11, 9) = 9 core frames; one with 6
    // valid frames gives 5. Right-context frames are not stored.
    const std::int64_t a = std::clamp<std::int64_t>(chunkEncLength - lc, 0, frames - lc - rc);
    const std::int64_t chunkRow = l + fifoRows + lc;
    // The chunk's rows come last, so these sizes also cover the cache and FIFO rows read below.
    requireValues("speaker_preds", predictions.size(), (chunkRow + a) * n);
    requireValues("speaker_preds_10ms", highResPredictions.size(), (chunkRow + a) * u * n);
    requireValues("chunk_pre_encode_embs", chunkEmbeddings.size(), (lc + a) * d);

    // The FIFO with the chunk's valid frames after it; the old rows take the model's current
    // estimate, not the stored one.
    const std::int64_t combined = fifoRows + a;
    std::vector<float> fifo(at(combined * d));
    std::vector<float> fifoPreds(at(combined * n));
    copyRows(state.fifo, 0, fifoRows, d, fifo, 0);
    copyRows(chunkEmbeddings, lc, a, d, fifo, fifoRows);
    copyRows(predictions, l, fifoRows, n, fifoPreds, 0);
    copyRows(predictions, chunkRow, a, n, fifoPreds, fifoRows);

    std::int64_t popped = 0;
    if (a == 0) {
        popped = fifoRows;
    } else if (combined > fifoCapacity) {
        // Moving at least a whole update period makes room for several chunks at once. With a FIFO
        // of 40, a period of 30 and 46 combined rows, the overflow is 6 but 30 rows leave and 16
        // stay.
        popped = std::min(std::max(c.spkcacheUpdatePeriod, combined - fifoCapacity), combined);
    }

    const std::int64_t kept = combined - popped;
    // Rows past fifoLength stay zero. Clearing is possible because the old rows were copied into
    // the local buffers first.
    std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
    std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
    copyRows(fifo, popped, kept, d, state.fifo, 0);
    copyRows(fifoPreds, popped, kept, n, state.fifoPreds, 0);
    state.fifoLength = kept;

    const std::int64_t cached = l + popped;
    if (cached > capacity) {
        std::vector<float> embeddings(at(cached * d));
        std::vector<float> preds(at(cached * n));
        copyRows(state.spkcache, 0, l, d, embeddings, 0);
        copyRows(fifo, 0, popped, d, embeddings, l);
        // Until the first compression the cache rows take the model's current estimate; afterwards
        // the probabilities stored with the compressed rows are used.
        copyRows(state.spkcacheCompressed ? std::span<const float>(state.spkcachePreds) : predictions, 0, l, n, preds, 0);
        copyRows(fifoPreds, 0, popped, n, preds, l);
        SpeakerCacheCompression::Parameters parameters{
            .numSpeakers = n,
            .embeddingDims = d,
            .cacheLength = capacity,
            .silenceFramesPerSpeaker = c.spkcacheSilFramesPerSpk,
            .predScoreThreshold = c.predScoreThreshold,
            .scoresBoostLatest = c.scoresBoostLatest,
            .strongBoostRate = c.strongBoostRate,
            .weakBoostRate = c.weakBoostRate,
            .minPosScoresRate = c.minPosScoresRate,
            .maxIndex = c.maxIndex,
            .clipNegativeProbabilities = false,
            .recencyBonusOnlyWhenPositive = true,
        };
        auto cache = SpeakerCacheCompression::compress(embeddings, preds, cached, silenceEmbedding_, parameters);
        state.spkcache = std::move(cache.embeddings);
        state.spkcachePreds = std::move(cache.predictions);
        // The compressed cache counts as full, so from now on each further row that leaves the
        // FIFO triggers another compression.
        state.spkcacheLength = capacity;
        state.spkcacheCompressed = true;
    } else if (popped > 0) {
        copyRows(fifo, 0, popped, d, state.spkcache, l);
        copyRows(fifoPreds, 0, popped, n, state.spkcachePreds, l);
        state.spkcacheLength = cached;
    }

    Nemotron3ChunkResult result;
    // The 10 ms output has u rows per packed row, so offsets scale by u. With 4 cache rows, 3 FIFO
    // rows and lc 1, chunkRow is 8; for u = 8 and 8 speakers the copy starts at value 512. Without
    // valid core frames the result is empty.
    result.probabilities.assign(highResPredictions.begin() + chunkRow * u * n,
                                highResPredictions.begin() + (chunkRow + a) * u * n);
    result.frameCount = a * u;
    result.numSpeakers = n;
    return result;
}

}  // namespace sonwright
