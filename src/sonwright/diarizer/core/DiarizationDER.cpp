/*
 * Scores a hypothesis by sampling both speaker lists into flag grids and counting errors frame by
 * frame. compute() validates its numbers first, since the later casts to integers rely on finite
 * times and a bounded grid. Speakers turns labels into column numbers, activity() fills one grid
 * per side, and the frame overlaps between the grids become a cost matrix for HungarianAssignment.
 * The resulting mapping decides which active hypothesis speakers count as correct. collarMask()
 * affects only this last count, not the choice of mapping.
 */
#include "sonwright/diarizer/core/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>

#include "sonwright/diarizer/core/HungarianAssignment.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// t / step rounded to the nearest frame, exact halves down.
std::int64_t frameIndex(double t, double step) { return static_cast<std::int64_t>(std::ceil(t / step - 0.5)); }

// Numbers the distinct labels in order of first appearance, so a label's index serves as its grid
// column. For segments of A, B, A, labels is {A, B} and indexOfSegment is {0, 1, 0}, parallel to
// the segment list.
struct Speakers {
    std::vector<std::string> labels;
    std::vector<std::size_t> indexOfSegment;

    explicit Speakers(const std::vector<DERSpeakerSegment>& segments) {
        std::map<std::string, std::size_t> indices;
        for (const auto& segment : segments) {
            const auto [it, inserted] = indices.emplace(segment.speaker, labels.size());
            if (inserted) labels.push_back(segment.speaker);
            indexOfSegment.push_back(it->second);
        }
    }
};

void requireFiniteTimes(const std::vector<DERSpeakerSegment>& segments, const char* name) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        for (const auto& [field, value] : {std::pair{"start", segments[i].start}, std::pair{"end", segments[i].end}}) {
            if (!std::isfinite(value)) {
                throw DiarizerError::processingFailed(std::string("DiarizationDER: ") + name + "[" + std::to_string(i) +
                                                      "]." + field + " must be finite, got " +
                                                      NumberText::shortest(value));
            }
        }
    }
}

// Marks frames [index(start), index(end)) of each segment's speaker, clamped to the grid.
std::vector<char> activity(const std::vector<DERSpeakerSegment>& segments, const Speakers& speakers,
                           std::int64_t numFrames, double step) {
    const std::size_t width = speakers.labels.size();
    // Frame-major: speaker s of frame f sits at f * width + s. A side without segments has width 0
    // and yields an empty grid.
    std::vector<char> grid(static_cast<std::size_t>(numFrames) * width, 0);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& segment = segments[k];
        if (!(segment.start < segment.end)) continue;
        // The end frame is exclusive, so back-to-back turns share no frame. At step 0.5, a segment
        // from 0.5 to 1.5 gives first 1 and last 3, marking frames 1 and 2; one shorter than a
        // step can mark none.
        const auto first = std::max<std::int64_t>(0, frameIndex(segment.start, step));
        const auto last = std::min(numFrames, frameIndex(segment.end, step));
        for (std::int64_t f = first; f < last; ++f) grid[static_cast<std::size_t>(f) * width + speakers.indexOfSegment[k]] = 1;
    }
    return grid;
}

}  // namespace

std::vector<char> DiarizationDER::collarMask(const std::vector<DERSpeakerSegment>& ref, std::int64_t numFrames,
                                             double frameStep, double collar) {
    std::vector<char> scored(static_cast<std::size_t>(numFrames), 1);
    if (!(collar > 0.0)) return scored;
    const double half = collar / 2.0;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (double t : {segment.start, segment.end}) {
            // Rounding outward also drops frames the collar reaches only in part. With collar 0.5,
            // step 0.5 and a boundary at 1.0, lo is floor(1.5) = 1 and hi is ceil(2.5) = 3, so
            // frames 1 and 2 go unscored.
            const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((t - half) / frameStep)));
            const auto hi = std::min(numFrames, static_cast<std::int64_t>(std::ceil((t + half) / frameStep)));
            for (std::int64_t f = lo; f < hi; ++f) scored[static_cast<std::size_t>(f)] = 0;
        }
    }
    return scored;
}

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    if (!(std::isfinite(frameStep) && frameStep > 0.0)) {
        throw DiarizerError::processingFailed("DiarizationDER: frameStep must be a finite number above 0, got " +
                                              NumberText::shortest(frameStep));
    }
    if (!(std::isfinite(collar) && collar >= 0.0)) {
        throw DiarizerError::processingFailed("DiarizationDER: collar must be a finite number of at least 0, got " +
                                              NumberText::shortest(collar));
    }
    requireFiniteTimes(ref, "ref");
    requireFiniteTimes(hyp, "hyp");

    const Speakers refSpeakers(ref);
    const Speakers hypSpeakers(hyp);
    double maxEnd = 0.0;
    for (const auto* segments : {&ref, &hyp}) {
        for (const auto& segment : *segments) maxEnd = std::max(maxEnd, segment.end);
    }
    if (refSpeakers.labels.empty() && hypSpeakers.labels.empty()) return {};
    // A last end of 1.0 at step 0.5 gives 3 frames. The added frame keeps the grid from being
    // empty when no segment ends after 0.
    const double frames = std::ceil(maxEnd / frameStep) + 1.0;
    const auto speakerCount = static_cast<double>(refSpeakers.labels.size() + hypSpeakers.labels.size());
    // Compared in floating point before the cast below, so a quotient that overflowed to infinity
    // is refused here instead of being converted to an integer.
    if (!(frames * speakerCount <= static_cast<double>(maxGridCells))) {
        throw DiarizerError::processingFailed("DiarizationDER: a grid of " + NumberText::shortest(frames) +
                                              " frames (last end " + NumberText::shortest(maxEnd) + " s at frameStep " +
                                              NumberText::shortest(frameStep) + ") for " +
                                              std::to_string(static_cast<std::int64_t>(speakerCount)) +
                                              " speakers exceeds " + std::to_string(maxGridCells) + " cells");
    }
    const auto numFrames = static_cast<std::int64_t>(frames);
    const std::size_t nRefSpeakers = refSpeakers.labels.size();
    const std::size_t nHypSpeakers = hypSpeakers.labels.size();
    const auto refGrid = activity(ref, refSpeakers, numFrames, frameStep);
    const auto hypGrid = activity(hyp, hypSpeakers, numFrames, frameStep);

    // Rows are hypothesis speakers, columns reference speakers. Frames inside the collar count
    // here too.
    std::vector<std::int64_t> overlap(nHypSpeakers * nRefSpeakers, 0);
    for (std::int64_t f = 0; f < numFrames; ++f) {
        const char* hypRow = hypGrid.data() + static_cast<std::size_t>(f) * nHypSpeakers;
        const char* refRow = refGrid.data() + static_cast<std::size_t>(f) * nRefSpeakers;
        for (std::size_t h = 0; h < nHypSpeakers; ++h) {
            if (!hypRow[h]) continue;
            for (std::size_t r = 0; r < nRefSpeakers; ++r) {
                if (refRow[r]) ++overlap[h * nRefSpeakers + r];
            }
        }
    }

    const std::size_t size = std::max(nHypSpeakers, nRefSpeakers);
    const std::int64_t maxOverlap = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // Turns the largest total overlap into the least total cost: with overlaps 5 and 2 and a
    // maximum of 5, the costs are 0 and 3. Padding cells make the matrix square and cost as much
    // as a pair that never overlaps.
    std::vector<std::int64_t> costs(size * size, maxOverlap);
    for (std::size_t h = 0; h < nHypSpeakers; ++h) {
        for (std::size_t r = 0; r < nRefSpeakers; ++r) costs[h * size + r] = maxOverlap - overlap[h * nRefSpeakers + r];
    }
    const auto solved = HungarianAssignment::solve(costs, static_cast<std::int64_t>(size));
    std::vector<std::int64_t> mapped(nHypSpeakers, -1);
    DERResult result;
    for (std::size_t h = 0; h < nHypSpeakers; ++h) {
        const auto r = solved[h];
        // Padding columns and pairs without a shared frame are left out, so such a speaker stays
        // at -1 and cannot count as correct.
        if (r >= 0 && static_cast<std::size_t>(r) < nRefSpeakers && overlap[h * nRefSpeakers + static_cast<std::size_t>(r)] > 0) {
            mapped[h] = r;
            result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<std::size_t>(r)];
        }
    }

    const auto scored = collarMask(ref, numFrames, frameStep, collar);
    std::int64_t missFrames = 0, falseAlarmFrames = 0, confusionFrames = 0, refFrames = 0;
    for (std::int64_t f = 0; f < numFrames; ++f) {
        // An unscored frame adds nothing to refFrames either, so the collar shrinks the
        // denominator along with the errors.
        if (!scored[static_cast<std::size_t>(f)]) continue;
        const char* hypRow = hypGrid.data() + static_cast<std::size_t>(f) * nHypSpeakers;
        const char* refRow = refGrid.data() + static_cast<std::size_t>(f) * nRefSpeakers;
        std::int64_t nRef = 0, nHyp = 0, nCorrect = 0;
        for (std::size_t r = 0; r < nRefSpeakers; ++r) nRef += refRow[r];
        for (std::size_t h = 0; h < nHypSpeakers; ++h) {
            if (!hypRow[h]) continue;
            ++nHyp;
            if (mapped[h] >= 0 && refRow[static_cast<std::size_t>(mapped[h])]) ++nCorrect;
        }
        // With two reference speakers and one hypothesis speaker mapped to neither, the frame adds
        // 1 miss, no false alarm and 1 confusion. The mapping is one-to-one, so nCorrect cannot
        // exceed min(nRef, nHyp) and confusion stays non-negative.
        missFrames += std::max<std::int64_t>(0, nRef - nHyp);
        falseAlarmFrames += std::max<std::int64_t>(0, nHyp - nRef);
        confusionFrames += std::min(nRef, nHyp) - nCorrect;
        refFrames += nRef;
    }
    result.confusion = static_cast<double>(confusionFrames) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarmFrames) * frameStep;
    result.miss = static_cast<double>(missFrames) * frameStep;
    result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
    // Without scored reference speech the rate is 0 even when falseAlarm is above 0; the seconds
    // still show it.
    result.der = result.totalRefSpeech > 0.0 ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech : 0.0;
    return result;
}

}  // namespace sonwright
