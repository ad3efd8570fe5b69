/*
 * Feeds silence probabilities, one per 10 ms frame, to the decision and compares the resulting
 * segments in milliseconds. The inputs are built from runs of equal frames, so the frame at which
 * speech starts or ends can be counted by hand.
 */
#include "sonwright/vad/fsmn/FsmnVadDecision.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace sonwright {
namespace {

// Runs of frames with one silence probability each.
std::vector<float> frames(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> values;
    for (const auto& [count, probability] : runs) values.insert(values.end(), static_cast<std::size_t>(count), probability);
    return values;
}

// In the case with 100 silent frames first, the 15th speech-like frame is 114, and 114 − 35 = 79
// gives the start at 790 ms. With 200 speech-like frames and then silence, the end at 2,130 ms is
// frame 213, so the 80th frame that is not dense is 283 and the first is 204. After the cut at 60
// s the next segment starts at 59,660 ms, so neighbouring segments may overlap.
TEST(FsmnVadDecision, TurnsSilenceProbabilitiesIntoSegments) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<float> silence;
        std::vector<FsmnVadSegment> expected;
    } cases[] = {
        {"no frames", {}, {}},
        {"speech to the end starts at frame 0, not 35 frames before the trigger", frames({{100, 0.1f}}), {{0, 1'000}}},
        {"0.2 is speech-like", frames({{100, 0.2f}}), {{0, 1'000}}},
        {"just above 0.2 is not", frames({{100, 0.20001f}}), {}},
        {"NaN is not speech-like", frames({{100, nan}}), {}},
        {"14 speech-like frames never start speech", frames({{14, 0.1f}, {100, 0.9f}}), {}},
        {"the 80th frame that is not dense ends speech 70 frames before it",
         frames({{200, 0.1f}, {150, 0.9f}}),
         {{0, 2'130}}},
        {"speech starts 35 frames before the frame that triggers it",
         frames({{100, 0.9f}, {300, 0.1f}, {200, 0.9f}}),
         {{790, 4'130}}},
        {"speech is cut at 60 s and starts again behind the cut",
         frames({{7'000, 0.1f}}),
         {{0, 60'000}, {59'660, 70'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FsmnVadDecision::decide(c.silence), c.expected);
    }
}

TEST(FsmnVadDecision, AWindowThatThinsAfterADenseFrameNeedsSixteenButAfterAThinOneFifteen) {
    // 200 speech-like frames, then a pattern that keeps exactly 15 of every 20 speech-like:
    // after the first thin frame that is dense enough again, so speech never ends.
    auto silence = frames({{200, 0.1f}});
    // At frame 219 the last 20 frames hold 15 speech-like ones, too few after a dense frame. Frame
    // 220 loses one and gains one, and 15 is now enough, so the run of thin frames is broken long
    // before 80.
    for (int block = 0; block < 30; ++block) {
        silence.insert(silence.end(), 15, 0.1f);
        silence.insert(silence.end(), 5, 0.9f);
    }
    const auto segments = FsmnVadDecision::decide(silence);
    EXPECT_EQ(segments, (std::vector<FsmnVadSegment>{{0, static_cast<std::int64_t>(silence.size()) * 10}}));
}

}  // namespace
}  // namespace sonwright
