#pragma once
// The Nemotron 3 diarizer: activity probabilities of up to eight speakers in 10 ms frames
// from 16 kHz mono samples, streamed or over a whole recording, with the stream's speaker
// cache and FIFO carried from chunk to chunk. Its results are its own: it does not feed the
// shared diarizer timeline.
//
//     Nemotron3Diarizer diarizer(Nemotron3Config::fast(), Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast()));
//     diarizer.appendAudio(samples);
//     for (const auto& chunk : diarizer.processBufferedAudio()) use(chunk.probabilities);
//     auto tail = diarizer.finishStream();
//     auto whole = diarizer.processComplete(recording, speechMask);
//     auto turns = Nemotron3Diarizer::segments(whole.probabilities, whole.frameCount, 8, 0.5f, 0.01f, 0.0f);
//
// Not safe for concurrent use: one caller at a time. A failure ends the call that met it:
// the chunks it processed before keep their effect on the memory but their results are lost,
// and the failed chunk is not offered again.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Models.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3StateUpdater.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3StreamingFrontend.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Types.hpp"

namespace sonwright {

class Nemotron3Diarizer {
public:
    // Seconds spent in each stage of the last processComplete, summed over its chunks.
    struct PipelineProfile {
        double melSeconds = 0;
        double chunkSliceSeconds = 0;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
        double outputAppendSeconds = 0;
        double totalSeconds = 0;
        std::int64_t chunkCount = 0;     // chunks that went through the model
        std::int64_t skippedChunks = 0;  // chunks the speech mask marked silent
    };

    struct CompleteResult {
        std::vector<float> probabilities;  // frameCount frames of numSpeakers values
        std::int64_t frameCount = 0;
    };

    // Throws Nemotron3Error invalidState when config.validate() does.
    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

    // Starts a new stream: empty memory, no buffered audio.
    void reset();
    // Buffers samples of the stream. Throws Nemotron3Error invalidState after finishStream()
    // until reset(), keeping nothing of them.
    void appendAudio(std::span<const float> samples);
    // The results of every chunk the buffered audio completes, in order; possibly none.
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // The results of the rest of the stream, never more 10 ms frames in all than mel frames;
    // once: later calls return nothing until reset().
    std::vector<Nemotron3ChunkResult> finishStream();
    // A whole recording after a reset. `speechMask` holds one entry per 10 ms mel frame; a
    // chunk whose core has no true entry is skipped and yields zeros. Times the stages into
    // lastProfile().
    CompleteResult processComplete(std::span<const float> audio,
                                   const std::optional<std::vector<bool>>& speechMask = std::nullopt);
    // One caller-made chunk through the model and the memory: chunkMelFrames × 128 features,
    // `chunkMelLength` valid mel frames, the mel frames of context present on each side.
    // Throws Nemotron3Error invalidState, leaving the memory as it was, for features shorter
    // than a chunk, a length outside 0 … chunkMelFrames, a negative offset or offsets whose
    // contexts exceed the chunk.
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);

    // The stretches where a speaker's probability lies strictly above `threshold`, lasting at
    // least `minDurationSeconds`, sorted by start (speaker order among equal starts). Reads at
    // most the frames `probabilities` holds.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                  std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                  float minDurationSeconds);

    const Nemotron3Config& config() const { return config_; }
    std::int64_t streamedFrameCount() const { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const { return lastProfile_; }
    // The stream's speaker cache and FIFO as the last chunk left them.
    const Nemotron3StreamingState& state() const { return state_; }

private:
    Nemotron3ChunkResult process(std::span<const float> features, std::int64_t length, std::int64_t leftOffset,
                                 std::int64_t rightOffset, PipelineProfile* profile);
    std::vector<Nemotron3ChunkResult> runStream(bool final);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    Nemotron3StreamingFrontend frontend_;
    bool streamFinished_ = false;
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
};

}  // namespace sonwright
