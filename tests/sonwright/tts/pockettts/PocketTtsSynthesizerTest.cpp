/*
 * Compares text chunks pairwise to check that their equality takes in both the text and the flag.
 */
#include <gtest/gtest.h>

#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"

namespace sonwright {
namespace {

TEST(PocketTtsSynthesizer, TextChunksAreEqualOnlyWithEqualTextAndFlag) {
    using TextChunk = PocketTtsSynthesizer::TextChunk;
    EXPECT_EQ((TextChunk{"Hello there.", false}), (TextChunk{"Hello there.", false}));
    EXPECT_NE((TextChunk{"Hello there.", false}), (TextChunk{"Hello there.", true}));
    // The texts differ only in the final full stop, so punctuation counts.
    EXPECT_NE((TextChunk{"Hello there.", true}), (TextChunk{"Hello there", true}));
}

}  // namespace
}  // namespace sonwright
