#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "sonwright/vad/VadStreamTracker.hpp"

namespace sonwright {
namespace {

using Kind = VadStreamEvent::Kind;

struct Event {
    std::size_t chunk;
    Kind kind;
    std::int64_t sampleIndex;
    bool operator==(const Event&) const = default;
};

struct Stream {
    VadStreamState state = VadStreamState::initial();
    std::vector<Event> events;
    std::size_t chunks = 0;

    // Feeds chunks of `length` samples scoring `probabilities`, one after another.
    Stream& feed(const std::vector<float>& probabilities, std::int64_t length = 4'096,
                 const VadSegmentationConfig& config = {}) {
        for (float p : probabilities) {
            const auto result = VadStreamTracker::advance(state, p, length, VadState::initial(), 0.85f, config, false, 0);
            EXPECT_TRUE(result.probability == p || (std::isnan(p) && std::isnan(result.probability)));
            EXPECT_FALSE(result.event && result.event->time) << "no seconds were asked for";
            if (result.event) events.push_back({chunks, result.event->kind, result.event->sampleIndex});
            state = result.state;
            ++chunks;
        }
        return *this;
    }
};

TEST(VadStreamTracker, WorkedExamplesOfStartsAndEnds) {
    EXPECT_EQ(Stream().feed({0.9f}).events, (std::vector<Event>{{0, Kind::speechStart, 0}}));
    EXPECT_EQ(Stream().feed({0.1f, 0.5f, 0.9f}).events, (std::vector<Event>{{2, Kind::speechStart, 6'592}}));

    // Speech in chunks 0–4, silence from chunk 5: pending from 24,576 (the end of chunk 5);
    // at chunk 8 it has lasted 12,288 ≥ 12,000 samples and the end is 24,576 + 1,600 − 4,096.
    Stream stream;
    stream.feed({0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f});
    EXPECT_EQ(stream.state.tempEndSample, 24'576);
    EXPECT_TRUE(stream.state.triggered);
    stream.feed({0.1f});
    EXPECT_EQ(stream.events, (std::vector<Event>{{0, Kind::speechStart, 0}, {8, Kind::speechEnd, 22'080}}));
    EXPECT_FALSE(stream.state.triggered);
    EXPECT_FALSE(stream.state.tempEndSample);
}

TEST(VadStreamTracker, ChunksBetweenTheThresholdsChangeNothingAndSpeechCancelsASilence) {
    Stream stream;
    stream.feed({0.75f, 0.75f});
    EXPECT_TRUE(stream.events.empty());
    EXPECT_FALSE(stream.state.triggered);

    stream.feed({0.9f, 0.1f, 0.1f});
    EXPECT_EQ(stream.state.tempEndSample, 4 * 4'096);
    stream.feed({0.75f});  // neither speech nor silence: the pending silence stays
    EXPECT_EQ(stream.state.tempEndSample, 4 * 4'096);
    stream.feed({0.9f});  // speech again: the silence is cancelled without an event
    EXPECT_FALSE(stream.state.tempEndSample);
    stream.feed({std::nanf(""), std::nanf("")});
    EXPECT_EQ(stream.events, (std::vector<Event>{{2, Kind::speechStart, 6'592}}));
    EXPECT_TRUE(stream.state.triggered);
    EXPECT_EQ(stream.state.processedSamples, 9 * 4'096);
}

TEST(VadStreamTracker, CountsRealChunkLengthsAndTakesTheConfiguredThresholds) {
    Stream stream;
    stream.feed({0.1f});
    stream.feed({0.1f}, 1'000);
    EXPECT_EQ(stream.state.processedSamples, 5'096);

    // A configured negative threshold of 0.3 puts the speech threshold at 0.45; 0.5 starts.
    Stream configured;
    configured.feed({0.5f, 0.35f, 0.2f}, 4'096, {.negativeThreshold = 0.3f});
    EXPECT_EQ(configured.events, (std::vector<Event>{{0, Kind::speechStart, 0}}));
    EXPECT_EQ(configured.state.tempEndSample, 3 * 4'096);

    // Minimum silence 0 ends speech on its first silent chunk, padding 0 at that chunk's start.
    Stream quick;
    quick.feed({0.9f, 0.9f, 0.1f}, 4'096, {.minSilenceDuration = 0, .speechPadding = 0});
    EXPECT_EQ(quick.events, (std::vector<Event>{{0, Kind::speechStart, 0}, {2, Kind::speechEnd, 8'192}}));
}

TEST(VadStreamTracker, TheResultCarriesTheModelStateAndLeavesTheInputAlone) {
    VadState model = VadState::initial();
    model.hiddenState[0] = 3;
    const VadStreamState before = VadStreamState::initial();
    const auto result = VadStreamTracker::advance(before, 0.9f, 4'096, model, 0.85f, {}, true, 3);
    EXPECT_EQ(result.state.modelState, model);
    EXPECT_EQ(before, VadStreamState::initial());
    ASSERT_TRUE(result.event && result.event->time);
    EXPECT_EQ(*result.event->time, 0.0);
}

TEST(VadStreamTracker, EventTimesAreRoundedInDoublePrecision) {
    const struct {
        std::int64_t sampleIndex;
        int timeResolution;
        double time;
    } cases[] = {
        {0, 2, 0.0},
        {6'592, 2, 0.41},
        {6'592, 3, 0.412},
        {6'600, 1, 0.4},           // 0.4125 s
        {8'000, 0, 1.0},           // 0.5 s: halves away from zero
        {19'744'000, -2, 1'200.0}, // 1,234 s to hundreds
        {6'592, 20, 0.412},        // already whole at this scale: unrounded
        {6'592, 400, 0.412},       // the scale is beyond a double: unrounded, no overflow
        {0, 400, 0.0},
        {6'592, -400, 0.0},        // the scale underflows to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sampleIndex << " at " << c.timeResolution);
        EXPECT_DOUBLE_EQ(VadStreamTracker::eventTime(c.sampleIndex, c.timeResolution), c.time);
    }
}

}  // namespace
}  // namespace sonwright
