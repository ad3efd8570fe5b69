#pragma once
// One speaker segment of the timeline: a half-open span of frames [startFrame, endFrame) of
// one speaker slot, with the mean activity of its speech frames. Times are derived from the
// frame duration fixed at construction.
//
//     DiarizerSegment segment(3, 10, 15, true, 0.08f);   // slot 3, frames 10..14
//     segment.startTime();                                // 0.8 s
//
// Every segment built draws a fresh random UUID (`id`); a copy keeps it. Equality compares
// the span and the slot only, and segments order by start, then end, then slot. A plain
// value; any thread.

#include <compare>
#include <cstdint>
#include <string>

namespace sonwright {

class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0.0f);

    // The same from times in seconds: each frame is time / frameDurationSeconds (32-bit)
    // rounded to nearest, halves away from zero. Throws DiarizerTimelineError
    // (invalidSegmentTime, naming the time) for a time that is not finite or whose frame does
    // not fit in 64 bits.
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0.0f);

    // Upper-case UUID text, drawn anew by each constructor.
    std::string id;
    // The speaker slot the segment belongs to.
    std::int64_t speakerIndex;
    // First frame, and the frame after the last one.
    std::int64_t startFrame;
    std::int64_t endFrame;
    // True when emitted from finalized frames; segments made final by the timeline's
    // finalize() keep false.
    bool isFinalized;
    // Mean evaluated prediction value over the segment's speech frames.
    float activity;

    float frameDurationSeconds() const { return frameDurationSeconds_; }
    float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    float duration() const { return frameDurationSeconds_ * static_cast<float>(endFrame - startFrame); }
    // In frames.
    std::int64_t length() const { return endFrame - startFrame; }
    // "Speaker " and the slot in decimal.
    std::string speakerLabel() const;

    // True when the spans overlap or touch (one ends on the frame where the other starts).
    bool overlaps(const DiarizerSegment& other) const;
    // Takes the other segment in: the activity becomes the length-weighted mean of both (0 when
    // both are empty) and the span their union; slot, finality and id stay.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame);
    void extendStart(std::int64_t frame);

    bool operator==(const DiarizerSegment& other) const {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    std::strong_ordering operator<=>(const DiarizerSegment& other) const {
        if (auto order = startFrame <=> other.startFrame; order != 0) return order;
        if (auto order = endFrame <=> other.endFrame; order != 0) return order;
        return speakerIndex <=> other.speakerIndex;
    }

private:
    float frameDurationSeconds_;
};

}  // namespace sonwright
