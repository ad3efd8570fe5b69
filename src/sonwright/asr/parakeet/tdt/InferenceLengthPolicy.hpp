#pragma once
// Which lengths a decode pass declares to the models, and the rules of the empty-decode
// recovery built on them.
//
// A window of clear speech that decodes to nothing is decoded again with other length
// declarations until a credible result comes out. Pure values and functions; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonwright {

class InferenceLengthPolicy {
public:
    // The encoder is told the whole mel sequence is valid.
    static const InferenceLengthPolicy encoderFull;
    // The preprocessor is told the whole sample buffer is valid.
    static const InferenceLengthPolicy preprocessorFull;
    // The end of the audio is silenced and the length cut back to a frame boundary.
    static const InferenceLengthPolicy trimmedTail;

    constexpr InferenceLengthPolicy() = default;
    constexpr explicit InferenceLengthPolicy(std::int64_t rawValue) : rawValue_(rawValue) {}

    constexpr std::int64_t rawValue() const { return rawValue_; }
    constexpr bool contains(InferenceLengthPolicy member) const { return (rawValue_ & member.rawValue_) == member.rawValue_; }
    constexpr InferenceLengthPolicy operator|(InferenceLengthPolicy other) const {
        return InferenceLengthPolicy(rawValue_ | other.rawValue_);
    }
    constexpr bool isEmpty() const { return rawValue_ == 0; }
    // Member names joined by "+" in the order encoderFull, preprocessorFull, trimmedTail;
    // "actual" for the empty set.
    std::string description() const;

    constexpr bool operator==(const InferenceLengthPolicy&) const = default;

    // The policies tried after an empty decode, in order: 1, 2, 4, 5, 6.
    static std::span<const InferenceLengthPolicy> emptyDecodeRecoveryPolicies();

    // The length a trimmed-tail pass keeps: floor(max(L − 3200, 32000) / 1280) × 1280.
    static std::int64_t trimmedTailCut(std::int64_t originalLength);

    // Whether a window is worth recovering: at least 32000 samples (2 s) and a root mean
    // square of at least 0.003 over the first min(count, actualLength) samples.
    static bool shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength);

    // Whether a recovery attempt is believable: more than one token and a mean confidence of
    // at least 0.7.
    static bool recoveryIsCredible(std::size_t tokenCount, std::span<const float> tokenConfidences);

private:
    std::int64_t rawValue_ = 0;
};

inline constexpr InferenceLengthPolicy InferenceLengthPolicy::encoderFull{1};
inline constexpr InferenceLengthPolicy InferenceLengthPolicy::preprocessorFull{2};
inline constexpr InferenceLengthPolicy InferenceLengthPolicy::trimmedTail{4};

// Samples padded with zeros to whole encoder frames, when that stays within one window.
struct FrameAlignedAudio {
    std::vector<float> samples;
    std::int64_t frameAlignedLength = 0;

    // Appends zeros up to ceil(N / 1280) × 1280 when alignment is allowed and the aligned
    // length is longer than N and at most 240000; otherwise returns the samples unchanged.
    static FrameAlignedAudio make(std::span<const float> samples, bool allowAlignment);
};

}  // namespace sonwright
