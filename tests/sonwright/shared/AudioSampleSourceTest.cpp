/*
 * Checks which samples an in-memory source copies when the requested stretch runs over its ends.
 */
#include "sonwright/shared/AudioSampleSource.hpp"

#include <gtest/gtest.h>

using sonwright::ArrayAudioSampleSource;

TEST(ArrayAudioSampleSource, CopiesTheStretchThatExists) {
    const ArrayAudioSampleSource source({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(source.sampleCount(), 10);
    struct Case { std::int64_t offset, count; std::vector<float> expected; };
    // Elements that stay -1 were not written. Offset 8 with count 5 finds two samples; offset -3
    // is moved up to 0 and keeps its count of 4; a count of zero or less copies nothing.
    for (const auto& c : {Case{8, 5, {8, 9, -1, -1, -1}}, Case{-3, 4, {0, 1, 2, 3, -1}}, Case{10, 3, {-1, -1, -1, -1, -1}},
                          Case{2, 0, {-1, -1, -1, -1, -1}}, Case{2, -4, {-1, -1, -1, -1, -1}}}) {
        std::vector<float> destination(5, -1);
        source.copySamples(destination.data(), c.offset, c.count);
        EXPECT_EQ(destination, c.expected) << c.offset << " " << c.count;
    }
    std::vector<float> untouched(2, -1);
    ArrayAudioSampleSource({}).copySamples(untouched.data(), 0, 2);
    EXPECT_EQ(untouched, (std::vector<float>{-1, -1}));
}
