#pragma once
// Planning and merging of the overlapping chunks that long audio is decoded in.
//
//     ChunkProcessor processor = ChunkProcessor::make(source, source->sampleCount());
//     auto layout = processor.chunkLayout(melContext, AsrModelVersion::v3);
//     auto plan = processor.regularChunkStarts(layout.strideSamples);
//     ... decode each chunk ..., then fold: merged = processor.mergeChunks(merged, next, safe, variants)
//
// A value built once per long recording; it keeps no state between calls. Planning reads the
// recording through its sample source (which may be read from any thread); merging is a pure
// function of its arguments. Both may run on any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/tdt/AsrModelVersion.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"

namespace sonwright {

// One token of a chunk's decode, its timestamp already a global encoder frame.
struct ChunkToken {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0.0f;
    std::int64_t duration = 0;

    bool operator==(const ChunkToken&) const = default;
};

struct ChunkProcessor {
    static constexpr std::int64_t frameSamples = 1280;
    static constexpr std::int64_t modelWindowSamples = 240000;
    static constexpr std::int64_t windowMarginSamples = 160;
    static constexpr std::int64_t minimumOverlapMarginSamples = 7680;

    struct ChunkStartDecision {
        std::int64_t start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };

    struct ChunkLayout {
        std::int64_t chunkSamples = 0;
        std::int64_t strideSamples = 0;
        std::int64_t melContextSamples = 0;
        std::int64_t warmupPrefixSamples = 0;
        bool operator==(const ChunkLayout&) const = default;
    };

    std::shared_ptr<const AudioSampleSource> sampleSource;
    std::int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    std::int64_t melContextSamples = 1280;
    std::int64_t noMelWarmupPrefixFrames = 0;

    // The processor every creator builds: 2 s overlap, one frame of mel context, no warm-up.
    static ChunkProcessor make(std::shared_ptr<const AudioSampleSource> source, std::int64_t totalSamples);

    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    // Starts 0, s, 2s, … below totalSamples; always holds start 0.
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    // The end of the last 1280-sample window (counted from the back) whose RMS reaches
    // 0.0005, or totalSamples when none does. Sample source failures pass on.
    std::int64_t speechEndSamples() const;

    // Joins the accumulated tokens (left) and the next chunk's (right) so that the words of
    // their overlap appear once and the join falls between words. Never fails.
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                        const std::optional<std::set<std::int64_t>>& spliceSafeTokenIds,
                                        const std::optional<std::map<std::int64_t, std::int64_t>>& caseVariantIds) const;

    // Ids of word-initial pieces and of pieces made only of punctuation or symbols; absent for
    // an empty vocabulary.
    static std::optional<std::set<std::int64_t>> spliceSafeTokenIds(const std::map<std::int64_t, std::string>& vocabulary);
    static bool isSpliceSafePiece(const std::string& piece);
    // Every id whose piece has a case variant, mapped to its group's canonical id (the
    // all-lower-case piece, else the smallest id); absent when no piece has one.
    static std::optional<std::map<std::int64_t, std::int64_t>> caseVariantCanonicalIds(
        const std::map<std::int64_t, std::string>& vocabulary);
    // Raises every timestamp smaller than its predecessor's to it.
    static std::vector<ChunkToken> enforceMonotonicTimestamps(std::vector<ChunkToken> tokens);

private:
    std::int64_t strideSamples(std::int64_t chunkSamples) const;
};

}  // namespace sonwright
