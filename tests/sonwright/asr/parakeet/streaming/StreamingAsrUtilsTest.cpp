/*
 * Checks the helpers that streaming engines share for their sample buffer and tokens. The buffer
 * belongs to the caller and is changed in place, so the tests look at what is left in it as much
 * as at what was handed over. Flushing gives out whole chunks and then a padded rest, and removes
 * audio only once the handler has accepted it. Appending, resetting and turning ids into text are
 * checked together at the end.
 */
#include "sonwright/asr/parakeet/streaming/StreamingAsrUtils.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"

namespace sonwright {
namespace {

using Samples = std::vector<float>;

// Counts up from 1, so that each sample shows its position and none can be mistaken for the zeros
// of the padding.
Samples ramp(std::size_t count, float start = 1.0f) {
    Samples samples(count);
    std::iota(samples.begin(), samples.end(), start);
    return samples;
}

Samples concatenated(Samples a, const Samples& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Flushes `buffer` and returns the chunks the handler saw.
std::vector<Samples> flush(Samples& buffer, std::int64_t chunkSamples, bool* handed = nullptr) {
    // The handler gets a view it does not own, so each chunk is copied to outlive the call.
    std::vector<Samples> chunks;
    const bool result = StreamingAsrUtils::processRemainingAudio(
        buffer, chunkSamples, [&](std::span<const float> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
    if (handed) *handed = result;
    return chunks;
}

TEST(StreamingAsrUtils, ProcessRemainingAudioHandsOverEveryWholeChunkThenThePaddedRest) {
    struct Case {
        const char* name;
        std::size_t buffered;
        std::vector<Samples> chunks;
    };
    // With chunks of 4, nine samples give 1 to 4, 5 to 8, and then 9 with three zeros. A buffer
    // that ends on a chunk boundary gets no extra chunk of padding.
    const std::vector<Case> cases{
        {"empty", 0, {}},
        {"exactly one chunk, unpadded", 4, {ramp(4)}},
        {"a short rest padded with zeros", 3, {Samples{1, 2, 3, 0}}},
        {"two whole chunks and a rest", 9, {ramp(4), ramp(4, 5), Samples{9, 0, 0, 0}}},
        {"three whole chunks, nothing dropped", 12, {ramp(4), ramp(4, 5), ramp(4, 9)}},
    };
    for (const auto& c : cases) {
        Samples buffer = ramp(c.buffered);
        bool handed = true;
        EXPECT_EQ(flush(buffer, 4, &handed), c.chunks) << c.name;
        // The result tells whether anything was handed over, so it is false for the empty buffer
        // alone.
        EXPECT_EQ(handed, !c.chunks.empty()) << c.name;
        EXPECT_TRUE(buffer.empty()) << c.name;
    }

    Samples hundred(100, 0.5f);
    const auto chunks = flush(hundred, 2'560);
    ASSERT_EQ(chunks.size(), 1u);
    // 100 samples and 2,460 zeros make up the full chunk of 2,560.
    EXPECT_EQ(chunks[0], concatenated(Samples(100, 0.5f), Samples(2'460, 0.0f)));
}

TEST(StreamingAsrUtils, AFailingHandlerKeepsTheChunkItFailedOnAndEverythingAfter) {
    // The second whole chunk fails: the first is gone, the rest of the buffer is as it was.
    Samples buffer = ramp(10);
    int calls = 0;
    const auto failSecond = [&](std::span<const float>) {
        if (++calls == 2) throw std::runtime_error("model failed");
    };
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 4, failSecond), std::runtime_error);
    // Of ten samples the first four were accepted and removed. The failed chunk, 5 to 8, is still
    // there with 9 and 10 behind it, so a retry would start at 5.
    EXPECT_EQ(buffer, ramp(6, 5));

    // The padded rest fails: the caller's samples come back without the padding.
    Samples rest = ramp(3);
    // Three samples were padded to four for the handler. After the throw the buffer must hold
    // three again, or the zero would later be decoded as audio.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(rest, 4, [](auto) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(rest, ramp(3));
}

TEST(StreamingAsrUtils, AppendResetAndDecode) {
    Samples buffer{0.25f};
    const AudioConverter converter;
    StreamingAsrUtils::appendAudio(testsupport::monoBuffer({0.5f, -0.5f}), converter, buffer);
    EXPECT_EQ(buffer, (Samples{0.25f, 0.5f, -0.5f}));
    Samples broken = testsupport::sine(440, 48'000, 480);
    // One NaN among 480 samples is enough to make the conversion throw, and the samples appended
    // earlier must survive that.
    broken[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_ANY_THROW(StreamingAsrUtils::appendAudio(testsupport::floatBuffer({broken}, 48'000), converter, buffer));
    EXPECT_EQ(buffer, (Samples{0.25f, 0.5f, -0.5f})) << "a buffer that cannot be converted adds nothing";

    std::vector<std::int64_t> ids{1, 2, 3};
    std::int64_t processed = 7;
    // All three are the caller's own variables, taken by reference and reset together.
    StreamingAsrUtils::resetSharedState(buffer, ids, processed);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(processed, 0);

    testsupport::TemporaryDirectory directory;
    const Tokenizer tokenizer(directory.writeFile("vocab.json", R"({"0": "\u2581Hel", "1": "lo", "2": "\u2581world"})"));
    // The pieces join to one string in which the word mark becomes a space and the leading space
    // goes. Id 99 is skipped without a gap or a placeholder.
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(std::vector<std::int64_t>{0, 1, 99, 2}, tokenizer), "Hello world")
        << "an id outside the vocabulary leaves no trace";
    EXPECT_EQ(StreamingAsrUtils::decodeTokens({}, tokenizer), "");
}

}  // namespace
}  // namespace sonwright
