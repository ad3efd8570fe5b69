/*
 * Implements the frame arithmetic of one speaker segment: building it from frames or seconds,
 * testing whether two segments meet, and growing one. Times become frame numbers once, in
 * fromTimes; after that the span is handled in whole frames. A merge typically asks overlaps first
 * and then calls absorb, which does not check that the spans meet.
 */
#include "sonwright/diarizer/core/DiarizerSegment.hpp"

#include <algorithm>

#include "platform/TemporaryFile.hpp"
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"
#include "sonwright/diarizer/core/FrameTime.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Turns the empty result of framesForSeconds into an error that names the field and carries both
// the time and the frame duration.
std::int64_t frameOrThrow(const char* field, float time, float frameDurationSeconds) {
    if (const auto frame = frametime::framesForSeconds(time, frameDurationSeconds)) return *frame;
    throw DiarizerTimelineError::invalidSegmentTime(
        field, NumberText::shortest(time) + " s at " + NumberText::shortest(frameDurationSeconds) + " s per frame",
        "a finite time whose frame number fits in 64 bits");
}

}  // namespace

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : id(platform::TemporaryFile::randomUUID()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    // The start is converted first, so when both times are unusable the error names startTime.
    // With 0.08 s per frame, 0.8 s becomes frame 10.
    const auto startFrame = frameOrThrow("startTime", startTime, frameDurationSeconds);
    const auto endFrame = frameOrThrow("endTime", endTime, frameDurationSeconds);
    return {speakerIndex, startFrame, endFrame, finalized, frameDurationSeconds, activity};
}

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
    // Using >= makes touching spans count: [10, 15) and [15, 20) pass as 15 >= 15 and 20 >= 10,
    // while [10, 15) and [16, 20) fail on 15 >= 16.
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    // Both lengths are read before the span changes, because length() follows startFrame and
    // endFrame. Five frames at 0.8 and ten at 0.5 give (4 + 5) / 15 = 0.6.
    const auto ownLength = static_cast<float>(length());
    const auto otherLength = static_cast<float>(other.length());
    const float total = ownLength + otherLength;
    activity = total > 0.0f ? (activity * ownLength + other.activity * otherLength) / total : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Can lengthen the segment but not shorten it: an earlier frame leaves the end alone. The activity
// is not reweighted.
void DiarizerSegment::extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }

void DiarizerSegment::extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

}  // namespace sonwright
