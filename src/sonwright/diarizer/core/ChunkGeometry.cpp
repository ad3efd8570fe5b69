/*
 * Turns the configured chunk and overlap durations into sample counts at a given rate. The checks
 * go from the raw inputs to what is derived from them: rate and finiteness first, then the rounded
 * chunk, then the overlap against it, and the first to fail throws. Conversion to integers comes
 * last, when the ranges are known.
 */
#include "sonwright/diarizer/core/ChunkGeometry.hpp"

#include <cmath>
#include <string>

#include "sonwright/diarizer/core/DiarizerConfig.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

std::string text(float value) { return NumberText::shortest(value); }
std::string whole(double value) { return NumberText::fixed(value, 0); }

}  // namespace

ChunkGeometry ChunkGeometry::make(const DiarizerConfig& config, std::int64_t sampleRate) {
    if (sampleRate <= 0) {
        throw DiarizerError::processingFailed("Sample rate " + std::to_string(sampleRate) + " Hz is not positive");
    }
    // NaN compares false with each limit below, so without this test it would pass them and reach
    // the integer casts.
    if (!std::isfinite(config.chunkDuration)) {
        throw DiarizerError::processingFailed("chunkDuration " + text(config.chunkDuration) +
                                              " is not a finite number of seconds");
    }
    if (!std::isfinite(config.chunkOverlap)) {
        throw DiarizerError::processingFailed("chunkOverlap " + text(config.chunkOverlap) +
                                              " is not a finite number of seconds");
    }
    // In double precision until every limit is checked, so no product can overflow.
    const double chunkSeconds = std::round(static_cast<double>(config.chunkDuration));
    // Rounding precedes the multiplication: 1.5 s becomes 2 s and 32,000 samples at 16 kHz, not
    // 24,000.
    const double overlapSeconds = std::round(static_cast<double>(config.chunkOverlap));
    const double chunkSamples = chunkSeconds * static_cast<double>(sampleRate);
    const double overlapSamples = overlapSeconds * static_cast<double>(sampleRate);
    const std::string chunkText = "chunkDuration " + text(config.chunkDuration) + " rounds to " + whole(chunkSeconds) + " s";
    if (chunkSamples > static_cast<double>(maxChunkSize)) {
        throw DiarizerError::processingFailed(chunkText + ", " + whole(chunkSamples) + " samples at " +
                                              std::to_string(sampleRate) + " Hz: more than the 160000 samples the " +
                                              "segmentation model analyses per chunk");
    }
    // A duration of 0.4 s rounds to 0 and is refused here, as is a negative one.
    if (chunkSamples <= 0) throw DiarizerError::processingFailed(chunkText + ": a chunk would hold no samples");
    // The rounded value is tested: -0.4 becomes -0, which is not below zero and so counts as no
    // overlap.
    if (overlapSeconds < 0) {
        throw DiarizerError::processingFailed("chunkOverlap " + text(config.chunkOverlap) + " rounds to " +
                                              whole(overlapSeconds) +
                                              " s: the audio between chunks would never be analysed");
    }
    // Also compared after rounding: a 2.4 s chunk with a 1.6 s overlap becomes 2 against 2 and is
    // refused.
    if (overlapSamples >= chunkSamples) {
        throw DiarizerError::processingFailed("chunkOverlap " + text(config.chunkOverlap) + " rounds to " +
                                              whole(overlapSeconds) + " s, not shorter than the " +
                                              whole(chunkSeconds) + " s chunk: the chunks would never advance");
    }
    ChunkGeometry geometry;
    // Both counts are whole and within 0 to 160,000 by now, so the casts lose nothing and the step
    // is at least 1.
    geometry.chunkSize = static_cast<std::int64_t>(chunkSamples);
    geometry.overlapSize = static_cast<std::int64_t>(overlapSamples);
    geometry.step = geometry.chunkSize - geometry.overlapSize;
    return geometry;
}

}  // namespace sonwright
