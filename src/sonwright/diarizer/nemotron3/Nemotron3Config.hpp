#pragma once
// The Nemotron 3 diarizer's configuration: which compiled graph it runs, the chunk geometry
// and memory sizes the graph was exported with, and the speaker-cache scoring constants.
//
//     auto config = Nemotron3Config::preset("fast-int8");   // the fast geometry, int8 weights
//     auto custom = Nemotron3Config{.chunkLen = 9, .chunkRightContext = 4, .fifoLen = 40,
//                                   .spkcacheLen = 264, .spkcacheUpdatePeriod = 40,
//                                   .modelFileName = "Mine.mlmodelc"};
//
// Time units: a mel frame and an output frame are 10 ms; an encoder frame is
// subsamplingFactor (8) mel frames. Chunk and memory sizes count encoder frames. The fields
// numSpeakers … upsampleFactor and maxIndex are fixed by the graphs: validate() rejects a
// configuration that changes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

struct Nemotron3Config {
    std::int64_t numSpeakers = 8;
    std::int64_t preEncoderDims = 512;
    std::int64_t subsamplingFactor = 8;
    std::int64_t melFeatures = 128;
    std::int64_t sampleRate = 16000;
    std::int64_t upsampleFactor = 8;
    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    // Fewest rows moved from the FIFO to the speaker cache when the FIFO overflows.
    std::int64_t spkcacheUpdatePeriod = 0;
    float silenceThreshold = 0.2f;  // kept for callers; nothing here reads it
    // Floor of probabilities before their logarithm in speaker-cache scoring.
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t spkcacheSilFramesPerSpk = 1;
    std::int64_t maxIndex = 99999;
    bool debugMode = false;  // kept for callers; nothing here reads it
    std::string modelFileName;
    // The split graph leaves the first projection to the host (see Nemotron3Models).
    bool splitGraph = false;

    static const Nemotron3Config& offline();
    static const Nemotron3Config& low();
    static const Nemotron3Config& veryLow();
    static const Nemotron3Config& ultraLow();
    static const Nemotron3Config& fast();
    static const Nemotron3Config& efficient();
    static const Nemotron3Config& fast24();
    static const Nemotron3Config& fast32();
    static const Nemotron3Config& fast128();

    // The configuration of a lookup name ("fast", "verylow", "c128-split", …), exactly as
    // written. A name ending in "-int8" is the rest's configuration with every ".mlmodelc" of
    // its file name made "_int8.mlmodelc". Nothing for any other name.
    static std::optional<Nemotron3Config> preset(std::string_view name);

    std::int64_t chunkEncFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
    std::int64_t chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
    // Rows of the model's packed sequence: FIFO, speaker cache and one chunk.
    std::int64_t packedFrames() const { return fifoLen + spkcacheLen + chunkEncFrames(); }
    // The graph's folder in the hub repository.
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    float outputFrameSeconds() const { return 0.01f; }
    double chunkSeconds() const { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }
    double latencySeconds() const {
        return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
    }

    // Throws Nemotron3Error invalidState naming the first field the diarizer cannot run with,
    // its value and what is allowed.
    void validate() const;

    bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace sonwright
