#pragma once
// The bounds of the static speaker assignment rules (SpeakerUtilities): how near a segment
// must be to its closest speaker to be assigned and to refine it, and how much speech it
// needs. Distances are cosine distances, durations seconds. A plain value; any thread.
//
//     SpeakerUtilities::shouldAssignSpeaker(distance, seconds, AssignmentConfig::current);

namespace sonwright {

struct AssignmentConfig {
    // A segment at this distance or farther from its closest speaker is not assigned.
    float maxDistanceForAssignment = 0.0f;
    // An assigned segment refines the speaker only at this distance or nearer.
    float maxDistanceForUpdate = 0.0f;
    // Least speech for creating a speaker and for refining one.
    float minSpeakerDuration = 0.0f;
    // Least speech for assigning a segment at all.
    float minSegmentDuration = 0.0f;

    static const AssignmentConfig macOS;
    static const AssignmentConfig iOS;
    // The preset of the platform the library runs on: the macOS values.
    static const AssignmentConfig current;

    bool operator==(const AssignmentConfig&) const = default;
};

inline constexpr AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
inline constexpr AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
inline constexpr AssignmentConfig AssignmentConfig::current = AssignmentConfig::macOS;

}  // namespace sonwright
