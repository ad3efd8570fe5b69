/*
 * Runs audio through the model chunk by chunk and turns the resulting probabilities into speaker
 * segments. Streamed audio, whole recordings and caller-made chunks all meet in process(), which
 * infers with the current state_ and then has updater_ bring that state up to date for the next
 * chunk, so chunks must arrive in time order. A stream takes its chunks from frontend_ and counts
 * the frames it returned; a whole recording resets first and cuts its chunks with a loader
 * instead. Both share one state_, so processing a recording ends any stream in progress.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3Diarizer.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/IntegerCasts.hpp"

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The comma expression validates the config before moving it, so an invalid one throws before
// anything is built. The later members read config_ and models_, not the moved-from parameters,
// and therefore rely on both being declared ahead of them in the class.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_((config.validate(), std::move(config))),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      frontend_(config_) {}

// The models, the config and lastProfile_ survive a reset; only what belongs to the stream is
// replaced.
void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    streamedFrameCount_ = 0;
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    if (streamFinished_) {
        throw Nemotron3Error::invalidState("audio appended after finishStream(); call reset() to start a new stream");
    }
    frontend_.append(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() { return runStream(false); }

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    if (streamFinished_) return {};
    // Set before the tail is processed, so if a chunk throws, the stream still counts as finished
    // and a second call returns nothing.
    streamFinished_ = true;
    return runStream(true);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runStream(bool final) {
    std::vector<Nemotron3ChunkResult> results;
    // Each chunk is processed before the next one is requested, because its update changes the
    // state the next inference reads.
    while (auto chunk = frontend_.nextChunk(final)) {
        auto result = process(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, nullptr);
        if (final) {
            // The tail chunk's padding frames would run past the audio.
            const auto limit = std::max<std::int64_t>(frontend_.melFramesComputed() - streamedFrameCount_, 0);
            // With 800 mel frames computed and 795 already returned, the limit is 5, so a result
            // of 8 frames keeps its first 5. Probabilities are stored frame by frame, so cutting
            // the vector's end removes whole frames.
            if (result.frameCount > limit) {
                result.frameCount = limit;
                result.probabilities.resize(at(limit * result.numSpeakers));
            }
        }
        streamedFrameCount_ += result.frameCount;
        results.push_back(std::move(result));
    }
    return results;
}

Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    return process(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel, nullptr);
}

Nemotron3ChunkResult Nemotron3Diarizer::process(std::span<const float> features, std::int64_t length,
                                                std::int64_t leftOffset, std::int64_t rightOffset,
                                                PipelineProfile* profile) {
    const std::int64_t s = config_.subsamplingFactor;
    if (leftOffset < 0 || rightOffset < 0) {
        throw Nemotron3Error::invalidState("chunk offsets " + std::to_string(leftOffset) + " and " +
                                           std::to_string(rightOffset) + " must not be negative");
    }
    // Mel offsets become encoder frames: the left one rounds to nearest, the right one rounds up.
    // With s = 8, an offset of 3 gives lc = (3 + 4) / 8 = 0 but rc = (3 + 7) / 8 = 1.
    const std::int64_t lc = (leftOffset + s / 2) / s;
    const std::int64_t rc = (rightOffset + s - 1) / s;
    // Checked before inference, so a rejected chunk leaves state_ as it was.
    if (lc + rc > config_.chunkEncFrames()) {
        throw Nemotron3Error::invalidState("chunk offsets " + std::to_string(leftOffset) + " and " +
                                           std::to_string(rightOffset) + " give " + std::to_string(lc + rc) +
                                           " context frames, more than the chunk's " +
                                           std::to_string(config_.chunkEncFrames()));
    }
    const auto inferring = Clock::now();
    // Both calls take state_ by const reference; the memory changes only in the update below,
    // after inference has succeeded.
    const auto output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                           : models_.run(features, length, state_, config_);
    const auto updating = Clock::now();
    auto result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                                  output.highResPredictions, lc, rc);
    // Only processComplete passes a profile. inferenceSeconds spans the whole model call, so it
    // already contains the preparation, prediction and readback times and must not be added to
    // them.
    if (profile) {
        profile->inferenceSeconds += std::chrono::duration<double>(updating - inferring).count();
        profile->inputPrepSeconds += output.inputPrepSeconds;
        profile->predictSeconds += output.predictSeconds;
        profile->readbackSeconds += output.readbackSeconds;
        profile->stateUpdateSeconds += secondsSince(updating);
    }
    return result;
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(std::span<const float> audio,
                                                                     const std::optional<std::vector<bool>>& speechMask) {
    reset();
    const auto started = Clock::now();
    PipelineProfile profile;
    const std::int64_t s = config_.subsamplingFactor, n = config_.numSpeakers, u = config_.upsampleFactor;

    auto mel = Nemotron3StreamingFrontend::makeMel(AudioMelSpectrogram::defaultPreemph);
    auto flat = mel->computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center);
    profile.melSeconds = secondsSince(started);
    const std::int64_t frames = flat.melLength, paddedFrames = flat.numFrames;
    Nemotron3FeatureLoader loader(config_, std::move(flat.mel), frames, paddedFrames);

    std::vector<float> output;
    Nemotron3Chunk chunk;
    while (true) {
        const auto slicing = Clock::now();
        // Read before next(), which moves startFeat on to the following core.
        const std::int64_t coreStart = loader.startFeat;
        const bool more = loader.next(chunk);
        profile.chunkSliceSeconds += secondsSince(slicing);
        if (!more) break;

        if (speechMask) {
            // The end is the smallest of core end, recording end and mask length, so frames beyond
            // a short mask count as silent.
            const auto end = std::min({coreStart + loader.coreMel, frames, static_cast<std::int64_t>(speechMask->size())});
            bool speech = false;
            for (std::int64_t i = coreStart; i < end && !speech; ++i) speech = (*speechMask)[at(i)];
            if (!speech) {
                const std::int64_t lc = (chunk.leftOffset + s / 2) / s, rc = (chunk.rightOffset + s - 1) / s;
                // The skipped chunk gets zeros in place of model output, and state_ is not updated
                // for it. With s = 8, a length of 60 and a left offset of 16, (60 + 7) / 8 = 8
                // encoder frames less 2 of context leaves 6, capped by the chunk's room; each
                // becomes u rows of n zeros.
                const std::int64_t valid = std::min(std::max<std::int64_t>((chunk.length + s - 1) / s - lc, 0),
                                                    config_.chunkEncFrames() - lc - rc);
                output.insert(output.end(), at(u * valid * n), 0.0f);
                ++profile.skippedChunks;
                continue;
            }
        }
        const auto result = process(chunk.features, chunk.length, chunk.leftOffset, chunk.rightOffset, &profile);
        const auto appending = Clock::now();
        output.insert(output.end(), result.probabilities.begin(), result.probabilities.end());
        profile.outputAppendSeconds += secondsSince(appending);
        ++profile.chunkCount;
    }

    CompleteResult complete;
    // Chunk lengths are rounded up to whole encoder frames, so the rows can outnumber the mel
    // frames; the surplus is cut from the end.
    complete.frameCount = std::min(static_cast<std::int64_t>(output.size()) / n, paddedFrames);
    output.resize(at(complete.frameCount * n));
    complete.probabilities = std::move(output);
    profile.totalSeconds = secondsSince(started);
    lastProfile_ = profile;
    return complete;
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities,
                                                          std::int64_t frameCount, std::int64_t numSpeakers,
                                                          float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    std::vector<Nemotron3Segment> found;
    if (numSpeakers <= 0) return found;
    // Integer division drops an incomplete last frame: 17 values for 8 speakers allow 2 frames. A
    // negative frameCount becomes 0.
    const std::int64_t frames =
        std::clamp<std::int64_t>(frameCount, 0, static_cast<std::int64_t>(probabilities.size()) / numSpeakers);
    for (std::int64_t speaker = 0; speaker < numSpeakers; ++speaker) {
        std::optional<std::int64_t> open;
        // The loop runs one step past the last frame, where active is false without reading the
        // array, so a stretch lasting to the end is closed too. For frames 3 to 5 active at 0.01 s
        // each, open is 3, the close comes at f = 6, and the segment runs from 0.03 to 0.06.
        for (std::int64_t f = 0; f <= frames; ++f) {
            const bool active = f < frames && probabilities[at(f * numSpeakers + speaker)] > threshold;
            if (active && !open) open = f;
            if (!active && open) {
                const float start = frameSeconds * static_cast<float>(*open);
                const float end = frameSeconds * static_cast<float>(f);
                // The duration comes from the frame count rather than from end minus start, which
                // would add the rounding of two float products.
                if (minDurationSeconds <= frameSeconds * static_cast<float>(f - *open)) {
                    found.push_back({speaker, start, end});
                }
                open.reset();
            }
        }
    }
    // Segments were collected speaker by speaker; a stable sort keeps that order among equal
    // starts.
    std::stable_sort(found.begin(), found.end(),
                     [](const Nemotron3Segment& a, const Nemotron3Segment& b) { return a.startSeconds < b.startSeconds; });
    return found;
}

}  // namespace sonwright
