#pragma once
// The error of the frame-probability timeline: predictions that do not hold whole frames, a
// chunk whose frame count disagrees with its values, a configuration or segment time the
// timeline cannot work with, and a snapshot that does not fit the configuration it is
// restored with. Whatever raised it changed nothing. An immutable value; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class DiarizerTimelineErrorKind {
    misalignedFinalizedPredictions,
    misalignedTentativePredictions,
    invalidConfiguration,
    invalidSegmentTime,
    mismatchedSnapshot,
};

class DiarizerTimelineError : public KindedError<DiarizerTimelineErrorKind> {
public:
    // "The number of finalized predictions (count) isn't a multiple of the speaker count (numSpeakers)."
    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t numSpeakers);
    // The same text for the tentative predictions.
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t numSpeakers);
    // A chunk whose stated frame count is not its value count divided by the speaker count;
    // of the kind of the array concerned, with `frameCount` the count the chunk states.
    static DiarizerTimelineError misstatedFrameCount(bool finalized, std::int64_t count, std::int64_t numSpeakers,
                                                     std::int64_t frameCount);
    // `field` holds `value`, which is not `allowed` ("at least 1", "finite", ...).
    static DiarizerTimelineError invalidConfiguration(std::string field, std::string value, std::string allowed);
    static DiarizerTimelineError invalidSegmentTime(std::string field, std::string value, std::string allowed);
    // `problem` says what does not fit.
    static DiarizerTimelineError mismatchedSnapshot(std::string problem);

    // The value count of the misaligned array; 0 for the other kinds.
    std::int64_t count() const noexcept { return count_; }
    // The speaker count the values were checked against; 0 for the other kinds.
    std::int64_t numSpeakers() const noexcept { return numSpeakers_; }
    // The frame count a chunk stated, for misstatedFrameCount only.
    std::optional<std::int64_t> statedFrameCount() const noexcept { return statedFrameCount_; }
    // The field of invalidConfiguration and invalidSegmentTime, the problem of mismatchedSnapshot.
    const std::string& field() const noexcept { return detail(); }

private:
    DiarizerTimelineError(Kind kind, std::string description, std::string detail = {}, std::int64_t count = 0,
                          std::int64_t numSpeakers = 0, std::optional<std::int64_t> statedFrameCount = std::nullopt);

    std::int64_t count_;
    std::int64_t numSpeakers_;
    std::optional<std::int64_t> statedFrameCount_;
};

}  // namespace sonwright
