#pragma once
// One speaker turn of a diarization result: who spoke from when to when, with the embedding
// that stands for the turn. Times are seconds from the start of the audio (plus the caller's
// offset).
//
// Every segment built gets a fresh random identity, so two segments made from the same values
// are two different segments; a copy is the same segment. The record declares no equality.
// A plain value; any thread.

#include <string>
#include <vector>

namespace sonwright {

struct TimedSpeakerSegment {
    // Upper-case UUID text, drawn anew for each segment built.
    std::string id = newIdentifier();
    // An id of the speaker database (streaming) or a cluster label (offline).
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0.0f;
    float endTimeSeconds = 0.0f;
    // The producer's confidence in the turn.
    float qualityScore = 0.0f;

    // End minus start, unclamped: a malformed segment gives a negative duration.
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }

    static std::string newIdentifier();
};

}  // namespace sonwright
