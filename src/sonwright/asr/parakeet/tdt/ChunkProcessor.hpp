#pragma once
// Long audio: the overlapping chunks a recording longer than one model window is decoded in.
//
//     ChunkProcessor processor = ChunkProcessor::make(source, source->sampleCount());
//     ASRResult result = processor.process(engine, startTime, onProgress, language, stop);
//
// process() plans chunk starts (a regular grid, or one moved to quiet moments), decodes up to
// config().parallelChunkConcurrency() chunks at once on a pool of engines that share the
// primary engine's loaded models, each chunk from a fresh decoder state, merges the chunk
// token lists in recording order, removes seam duplicates and decodes gaps at the seams
// again. With dualDecodeArbitration set (and a v3-family edition without mel context) the
// chunks are decoded one after the other under three candidate plans instead and the best
// plan is kept.
//
// A value built once per long recording; it keeps no state between calls. Planning reads the
// recording through its sample source (which may be read from any thread); merging is a pure
// function of its arguments. Everything may run on any thread. Failures: those of the sample
// source and of the engine's decodes, ASRError::processingFailed for misaligned decoder
// output, CancellationError when the stop token is triggered; no partial result is returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/ASRResult.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelVersion.hpp"
#include "sonwright/shared/Language.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"

namespace sonwright {

class AsrManager;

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

    // Where one chunk is read and how it is decoded (all in samples of the recording).
    struct ChunkWindow {
        std::int64_t start = 0;       // the chunk's own first sample
        std::int64_t prefix = 0;      // warm-up read before `start` (tokens there are not emitted)
        std::int64_t context = 0;     // mel context read before `start` when there is no prefix
        std::int64_t readStart = 0;   // start − max(prefix, context)
        std::int64_t readEnd = 0;     // exclusive
        std::int64_t nominalEnd = 0;  // start + max(chunkSamples − prefix, 1280)
        bool isLastChunk = false;     // nominalEnd reaches the end of the recording
        bool operator==(const ChunkWindow&) const = default;
    };

    // The layout, the chunk starts and the speech end of one run.
    struct RunPlan {
        ChunkLayout layout;
        std::vector<ChunkStartDecision> plan;
        std::int64_t speechEnd = 0;
        bool trimming = false;  // the last chunk stops reading at speechEnd
    };

    using Vocabulary = std::map<std::int64_t, std::string>;
    // Receives fractions in [0, 1] while chunks are scheduled; called on the caller's thread.
    using ProgressHandler = std::function<void(double)>;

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
    // One start per grid point of the regular plan, each moved to the quietest frame boundary
    // within 4 s (or, failing a clearly quiet one, 480 ms) of its grid point, never later than
    // the previous start plus chunkSamples − 7680. Sample source failures pass on.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    // Mean square (not RMS) of the samples in [centre − half, centre + half) within the
    // recording; 0 for an empty range.
    float boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const;
    // Whether speech (RMS ≥ 0.003 in a 20 ms window) or the end of the recording follows
    // within 200 ms of `position`.
    bool shouldUseWarmupPrefix(std::int64_t position) const;
    // The layout, the plan (silence-aligned for v3-family editions without mel context or with
    // a warm-up prefix, else regular) and the speech end (trimming for v3-family and tdtJa).
    RunPlan runPlan(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    // The samples chunk `index` reads for `decision`; nullopt when neither this start nor any
    // later one is to be decoded.
    std::optional<ChunkWindow> chunkWindow(std::int64_t index, ChunkStartDecision decision, const ChunkLayout& layout,
                                           std::int64_t speechEnd, bool trimming) const;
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

    // ---- Decoding a long recording -------------------------------------------------------

    // Transcribes the whole recording on `primary` and a pool of engines sharing its models.
    // The primary engine's own state is only read; no decoder state of any caller is used.
    // `progress` sees the end of each scheduled chunk but the last over totalSamples (never
    // 1.0). The result's duration is totalSamples / config().sampleRate().
    ASRResult process(AsrManager& primary, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progress = {}, std::optional<Language> language = std::nullopt,
                      std::stop_token stop = {}) const;

    // The sequential road that probes three chunk plans on the first chunks and finishes the
    // recording with the best; decodes on workers[0] (or `engine` when there is none).
    ASRResult processWithDualDecodeArbitration(AsrManager& engine, const std::vector<AsrManager*>& workers,
                                               std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ProgressHandler& progress, std::optional<Language> language,
                                               std::stop_token stop = {}) const;

    // ---- Seams ------------------------------------------------------------------------------

    // Drops one of two neighbouring words that differ only in letter case and start at most
    // overlapSeconds apart (the spelling with capitals goes; of two capitalised ones the
    // later), unless the first ends a sentence. Never fails.
    std::vector<ChunkToken> collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                       const Vocabulary& vocabulary) const;
    // 0.3 × the 75th percentile of the non-silent 1280-sample frame RMS values, kept within
    // [0.0005, 0.008]; 0.008 for a silent recording.
    float adaptiveSpeechRmsThreshold() const;
    // Seconds of whole 1280-sample frames in [from, to) whose RMS exceeds `threshold`.
    double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;
    // Finds token-free stretches of at least minGapSeconds that hold at least 0.5 s of speech,
    // decodes a model window around each again with a fresh decoder state and inserts the
    // words found inside the gap (at most 32 gaps, 3 passes). Decode and source failures pass on.
    std::vector<ChunkToken> repairSeamGaps(const std::vector<ChunkToken>& tokens, AsrManager& engine,
                                           std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                           double minGapSeconds, float speechRmsThreshold,
                                           const std::optional<std::set<std::int64_t>>& spliceSafeTokenIds,
                                           const Vocabulary& vocabulary, std::optional<Language> language,
                                           std::stop_token stop = {}) const;

private:
    std::int64_t strideSamples(std::int64_t chunkSamples) const;
    // One chunk of the dual-decode road: no mel context, `warmupSamples` read before the start
    // (the chunk that reaches the end reads further back as the window allows), the read of
    // that last chunk stopping at the speech end.
    std::vector<ChunkToken> decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples,
                                           std::int64_t warmupSamples, std::int64_t speechEnd, AsrManager& engine,
                                           std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                           const std::optional<Language>& language,
                                           const std::stop_token& stop) const;
};

}  // namespace sonwright
