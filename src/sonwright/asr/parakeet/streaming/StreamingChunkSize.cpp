/*
 * Keeps the constants of each chunk size in one constexpr switch, from which every accessor either
 * returns a field or derives a frame count or duration in integer arithmetic.
 */
#include "sonwright/asr/parakeet/streaming/StreamingChunkSize.hpp"

namespace sonwright {

namespace {

// The table fills these fields by position, and the first four share a type, so reordering them
// would compile yet silently swap values.
struct Geometry {
    std::int64_t chunkSamples;
    std::int64_t shiftSamples;
    std::int64_t validOutputLen;
    std::int64_t preCacheSize;
    std::string_view modelSubdirectory;
    Repo repo;
    std::string_view caseName;
};

constexpr Geometry geometry(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return {2'560, 1'280, 2, 16, "160ms", Repo::parakeetEou160, "ms160"};
        case StreamingChunkSize::ms320: return {10'080, 5'120, 4, 9, "320ms", Repo::parakeetEou320, "ms320"};
        case StreamingChunkSize::ms1280: return {20'480, 20'480, 16, 16, "1280ms", Repo::parakeetEou1280, "ms1280"};
    }
    // Reached only by a value outside the enumerators, which gets the ms160 geometry.
    return {2'560, 1'280, 2, 16, "160ms", Repo::parakeetEou160, "ms160"};
}

constexpr std::int64_t sampleRate = 16'000;
constexpr std::int64_t hopLength = 160;

}  // namespace

std::int64_t StreamingChunkSizes::chunkSamples(StreamingChunkSize size) { return geometry(size).chunkSamples; }

std::int64_t StreamingChunkSizes::shiftSamples(StreamingChunkSize size) { return geometry(size).shiftSamples; }

std::int64_t StreamingChunkSizes::melFrames(StreamingChunkSize size) {
    // Integer division drops the partial hop: for ms160, 2,672 / 160 gives 16, plus 1 is 17.
    return 1 + (geometry(size).chunkSamples + 112) / hopLength;
}

std::int64_t StreamingChunkSizes::validOutputLen(StreamingChunkSize size) { return geometry(size).validOutputLen; }

std::int64_t StreamingChunkSizes::durationMs(StreamingChunkSize size) {
    return geometry(size).chunkSamples * 1'000 / sampleRate;
}

std::int64_t StreamingChunkSizes::preCacheSize(StreamingChunkSize size) { return geometry(size).preCacheSize; }

std::string_view StreamingChunkSizes::modelSubdirectory(StreamingChunkSize size) {
    return geometry(size).modelSubdirectory;
}

std::int64_t StreamingChunkSizes::frameDurationMs(StreamingChunkSize size) {
    const Geometry g = geometry(size);
    const std::int64_t denominator = g.validOutputLen * sampleRate;
    // Adding half the denominator rounds to nearest. For ms320, (5,120,000 + 32,000) / 64,000
    // gives 80.
    return (g.shiftSamples * 1'000 + denominator / 2) / denominator;
}

Repo StreamingChunkSizes::repo(StreamingChunkSize size) { return geometry(size).repo; }

std::string_view StreamingChunkSizes::caseName(StreamingChunkSize size) { return geometry(size).caseName; }

}  // namespace sonwright
