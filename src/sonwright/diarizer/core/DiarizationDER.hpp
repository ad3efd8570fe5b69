#pragma once
// The diarization error rate of a hypothesis against a reference: both are sampled on a grid
// of frames, hypothesis speakers are mapped one-to-one to reference speakers by the largest
// total frame overlap (HungarianAssignment), and missed speech, false-alarm speech and
// speaker confusion are counted over the frames outside a no-score collar around the
// reference boundaries.
//
//     auto result = DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
//     result.der            // (confusion + false alarm + miss) / reference speech
//
// Frame f stands for time f × frameStep; a time t falls on frame round(t / frameStep) with
// exact halves rounded down. Pure; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonwright {

struct DERSpeakerSegment {
    std::string speaker;  // compared as an exact string
    double start = 0.0;   // seconds
    double end = 0.0;     // seconds

    bool operator==(const DERSpeakerSegment&) const = default;
    auto operator<=>(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    // The error rate as a ratio; 0 without reference speech.
    double der = 0.0;
    // Seconds.
    double confusion = 0.0;
    double falseAlarm = 0.0;
    double miss = 0.0;
    double totalRefSpeech = 0.0;
    // Hypothesis label -> reference label, for the mapped hypothesis speakers.
    std::map<std::string, std::string> mapping;

    bool operator==(const DERResult&) const = default;
};

struct DiarizationDER {
    DiarizationDER() = delete;

    // The most grid cells (frames × speakers of both sides) one call works on: 2^28, a
    // quarter of a gigabyte of activity flags.
    static constexpr std::int64_t maxGridCells = std::int64_t{1} << 28;

    // Segments in any order, overlaps allowed; a segment whose end is not after its start
    // marks no frame but lists its speaker and extends the grid. `collar` is the total width
    // of the unscored zone around each reference boundary. Throws DiarizerError
    // processingFailed naming the argument for a frame step that is not a finite number
    // above 0, a collar that is not a finite number of at least 0, a segment time that is not
    // finite, or a grid beyond maxGridCells.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar);

private:
    // One flag per frame: false for the frames within collar / 2 of a reference boundary.
    static std::vector<char> collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t numFrames,
                                        double frameStep, double collar);
};

}  // namespace sonwright
