/*
 * Checks the rules for decoding again, with other input lengths, when a decode came back empty.
 * The policy is a set of bit flags: one test fixes their names and another the order in which
 * combinations are tried. Further tests decide whether the audio merits a retry and whether the
 * retry's tokens are believable. The last one covers padding audio to whole frames.
 */
#include "sonwright/asr/parakeet/tdt/InferenceLengthPolicy.hpp"

#include <gtest/gtest.h>

using sonwright::FrameAlignedAudio;
using sonwright::InferenceLengthPolicy;

TEST(InferenceLengthPolicy, DescriptionsNameTheMembersInOrder) {
    // The raw values are sums of 1, 2 and 4, and the names follow bit order: 5 is 1 + 4,
    // encoderFull and trimmedTail. No bit set reads as "actual".
    const std::pair<std::int64_t, const char*> cases[] = {{0, "actual"},
                                                          {1, "encoderFull"},
                                                          {2, "preprocessorFull"},
                                                          {4, "trimmedTail"},
                                                          {5, "encoderFull+trimmedTail"},
                                                          {6, "preprocessorFull+trimmedTail"},
                                                          {7, "encoderFull+preprocessorFull+trimmedTail"}};
    for (const auto& [raw, description] : cases) EXPECT_EQ(InferenceLengthPolicy(raw).description(), description);
    EXPECT_TRUE(InferenceLengthPolicy(5).contains(InferenceLengthPolicy::trimmedTail));
    EXPECT_FALSE(InferenceLengthPolicy(5).contains(InferenceLengthPolicy::preprocessorFull));
}

TEST(InferenceLengthPolicy, RecoveryPoliciesAreTriedInTheFixedOrder) {
    std::vector<std::int64_t> raw;
    for (const auto policy : InferenceLengthPolicy::emptyDecodeRecoveryPolicies()) raw.push_back(policy.rawValue());
    // Single flags come first, then the trimmed tail combined with each of the other two, 4 + 1
    // and 4 + 2.
    EXPECT_EQ(raw, (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
}

TEST(InferenceLengthPolicy, TrimmedTailCutsToAFrameBoundaryWithATwoSecondFloor) {
    // 100000 samples hold 78 whole frames, 99840, and the cut goes three frames further to 75 *
    // 1280 = 96000. For 33000 the floor of 32000, which is 25 frames, applies instead.
    EXPECT_EQ(InferenceLengthPolicy::trimmedTailCut(100000), 96000);
    EXPECT_EQ(InferenceLengthPolicy::trimmedTailCut(33000), 32000);
}

TEST(InferenceLengthPolicy, RecoveryNeedsTwoSecondsOfAudibleSignal) {
    const std::vector<float> speech(32000, 0.01f);
    EXPECT_TRUE(InferenceLengthPolicy::shouldRecoverEmptyDecode(speech, 32000));
    EXPECT_FALSE(InferenceLengthPolicy::shouldRecoverEmptyDecode(speech, 31999));
    // The samples and the stated length are checked separately: one sample under 32000 in either
    // is enough to refuse, even if the other is long enough.
    EXPECT_FALSE(InferenceLengthPolicy::shouldRecoverEmptyDecode(std::vector<float>(31999, 0.01f), 40000));
    EXPECT_FALSE(InferenceLengthPolicy::shouldRecoverEmptyDecode(std::vector<float>(40000, 0.002f), 40000));
}

TEST(InferenceLengthPolicy, CredibleRecoveryHasSeveralConfidentTokens) {
    EXPECT_TRUE(InferenceLengthPolicy::recoveryIsCredible(2, std::vector<float>{0.7f, 0.7f}));
    EXPECT_FALSE(InferenceLengthPolicy::recoveryIsCredible(1, std::vector<float>{0.99f}));
    EXPECT_FALSE(InferenceLengthPolicy::recoveryIsCredible(2, std::vector<float>{0.69f, 0.69f}));
    // An empty confidence list is refused whatever the token count says, as it offers no evidence
    // of quality.
    EXPECT_FALSE(InferenceLengthPolicy::recoveryIsCredible(3, std::vector<float>{}));
}

TEST(FrameAlignedAudio, PadsToWholeFramesWithinOneWindow) {
    struct Case { std::size_t count; bool allow; std::size_t expected; };
    // 1281 samples grow to two frames, 2560, and 5000 to four, 5120. One sample over the window of
    // 187 frames, 239360, is left as it is, as is audio for which padding is not allowed.
    const Case cases[] = {{1280, true, 1280}, {1281, true, 2560}, {239361, true, 239361}, {1281, false, 1281},
                          {5000, true, 5120}};
    for (const auto& c : cases) {
        const auto aligned = FrameAlignedAudio::make(std::vector<float>(c.count, 1.0f), c.allow);
        EXPECT_EQ(aligned.samples.size(), c.expected) << c.count;
        EXPECT_EQ(aligned.frameAlignedLength, static_cast<std::int64_t>(c.expected));
        // The input is all ones, so a zero at the end can only be padding; sizes left unchanged
        // have none to check.
        if (c.expected > c.count) {
            EXPECT_EQ(aligned.samples.back(), 0.0f);
        }
    }
}
