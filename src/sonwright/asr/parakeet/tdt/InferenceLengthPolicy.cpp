/*
 * Supplies the rules for decoding a window again after it gave no tokens: whether the audio is
 * loud and long enough to retry, which length declarations to try in turn, and whether a retry's
 * result can be believed. A separate helper pads audio to whole encoder frames. Nothing here keeps
 * state between calls.
 */
#include "sonwright/asr/parakeet/tdt/InferenceLengthPolicy.hpp"

#include <algorithm>
#include <cmath>

#include "sonwright/shared/ASRConstants.hpp"

namespace sonwright {

std::string InferenceLengthPolicy::description() const {
    if (isEmpty()) return "actual";
    std::string text;
    const std::pair<InferenceLengthPolicy, const char*> names[] = {
        {encoderFull, "encoderFull"}, {preprocessorFull, "preprocessorFull"}, {trimmedTail, "trimmedTail"}};
    for (const auto& [member, name] : names) {
        if (!contains(member)) continue;
        if (!text.empty()) text += "+";
        text += name;
    }
    return text;
}

// The values are bit sets: 5 is encoderFull with trimmedTail, 6 is preprocessorFull with
// trimmedTail. The span refers to static storage and stays valid.
std::span<const InferenceLengthPolicy> InferenceLengthPolicy::emptyDecodeRecoveryPolicies() {
    static constexpr std::array<InferenceLengthPolicy, 5> policies{
        InferenceLengthPolicy(1), InferenceLengthPolicy(2), InferenceLengthPolicy(4), InferenceLengthPolicy(5),
        InferenceLengthPolicy(6)};
    return policies;
}

// For 40000 samples: 36800 remain, which is 28 whole frames or 35840. Inputs below 32000 would get
// a cut longer than themselves.
std::int64_t InferenceLengthPolicy::trimmedTailCut(std::int64_t originalLength) {
    const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
    return std::max<std::int64_t>(originalLength - 3200, 32000) / frame * frame;
}

bool InferenceLengthPolicy::shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength) {
    const std::int64_t n = std::min(static_cast<std::int64_t>(samples.size()), actualLength);
    // Also rules out zero and negative lengths before the division below.
    if (n < 32000) return false;
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const float square = samples[static_cast<std::size_t>(i)] * samples[static_cast<std::size_t>(i)];
        sum += square;
    }
    return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(0.003f);
}

// The mean is taken over the confidences given, whose number is not checked against `tokenCount`.
bool InferenceLengthPolicy::recoveryIsCredible(std::size_t tokenCount, std::span<const float> tokenConfidences) {
    if (tokenCount <= 1 || tokenConfidences.empty()) return false;
    float sum = 0;
    for (const float confidence : tokenConfidences) sum += confidence;
    return sum / static_cast<float>(tokenConfidences.size()) >= 0.7f;
}

FrameAlignedAudio FrameAlignedAudio::make(std::span<const float> samples, bool allowAlignment) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
    // Rounds up: 2000 samples become 2560, while 0 and exact multiples stay as they are.
    const std::int64_t aligned = (n + frame - 1) / frame * frame;
    FrameAlignedAudio result{std::vector<float>(samples.begin(), samples.end()), n};
    if (allowAlignment && aligned > n && aligned <= ASRConstants::maxModelSamples) {
        result.samples.resize(static_cast<std::size_t>(aligned), 0.0f);
        result.frameAlignedLength = aligned;
    }
    return result;
}

}  // namespace sonwright
