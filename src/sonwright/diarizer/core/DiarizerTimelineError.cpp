/*
 * Words the timeline's errors and packs the values they carry. Each factory builds its sentence
 * first, then passes the kind, the sentence and any detail or counts to the private constructor,
 * which gives the text to the base class and keeps the counts here. A misstated frame count shares
 * its kind with a misaligned array, so statedFrameCount() being present is what tells the two
 * apart.
 */
#include "sonwright/diarizer/core/DiarizerTimelineError.hpp"

#include <utility>

namespace sonwright {

namespace {

std::string misalignedText(const char* which, std::int64_t count, std::int64_t numSpeakers) {
    return std::string("The number of ") + which + " predictions (" + std::to_string(count) +
           ") isn't a multiple of the speaker count (" + std::to_string(numSpeakers) + ").";
}

}  // namespace

DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::string description, std::string detail, std::int64_t count,
                                             std::int64_t numSpeakers, std::optional<std::int64_t> statedFrameCount)
    : KindedError(kind, std::move(description), std::move(detail)),
      count_(count),
      numSpeakers_(numSpeakers),
      statedFrameCount_(statedFrameCount) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t count,
                                                                            std::int64_t numSpeakers) {
    return {
        Kind::misalignedFinalizedPredictions, misalignedText("finalized", count, numSpeakers), {}, count, numSpeakers};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t count,
                                                                            std::int64_t numSpeakers) {
    return {
        Kind::misalignedTentativePredictions, misalignedText("tentative", count, numSpeakers), {}, count, numSpeakers};
}

// With 8 finalized values, 4 speakers and a stated count of 3, the text says the chunk states 3
// finalized frames but its 8 predictions hold 2.
DiarizerTimelineError DiarizerTimelineError::misstatedFrameCount(bool finalized, std::int64_t count,
                                                                 std::int64_t numSpeakers, std::int64_t frameCount) {
    const char* which = finalized ? "finalized" : "tentative";
    // The division is skipped for a speaker count of 0 or less, which reports 0 frames instead of
    // dividing by zero. It drops a partial frame: 10 values for 4 speakers are reported as 2
    // frames.
    std::string text = std::string("The chunk states ") + std::to_string(frameCount) + " " + which +
                       " frames, but its " + std::to_string(count) + " " + which + " predictions hold " +
                       std::to_string(numSpeakers > 0 ? count / numSpeakers : 0) + " frames of " +
                       std::to_string(numSpeakers) + " speakers.";
    return {finalized ? Kind::misalignedFinalizedPredictions : Kind::misalignedTentativePredictions,
            std::move(text),
            {},
            count,
            numSpeakers,
            frameCount};
}

DiarizerTimelineError DiarizerTimelineError::invalidConfiguration(std::string field, std::string value,
                                                                  std::string allowed) {
    // The sentence copies the field name before the next statement moves it into the detail; the
    // other order would read a moved-from string. The value and the allowed range survive only
    // inside the sentence.
    std::string text = "Invalid timeline configuration: " + field + " is " + value + "; it must be " + allowed + ".";
    return {Kind::invalidConfiguration, std::move(text), std::move(field)};
}

DiarizerTimelineError DiarizerTimelineError::invalidSegmentTime(std::string field, std::string value,
                                                                std::string allowed) {
    std::string text = "Invalid segment time: " + field + " is " + value + "; it must be " + allowed + ".";
    return {Kind::invalidSegmentTime, std::move(text), std::move(field)};
}

// The problem is used twice, inside the sentence and as the detail that field() returns. Pass it
// without a closing full stop, since one is added here.
DiarizerTimelineError DiarizerTimelineError::mismatchedSnapshot(std::string problem) {
    std::string text = "The snapshot doesn't fit the timeline configuration: " + problem + ".";
    return {Kind::mismatchedSnapshot, std::move(text), std::move(problem)};
}

}  // namespace sonwright
