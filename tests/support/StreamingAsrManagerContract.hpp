/*
 * Drives an engine through its public calls and the traits: each test loads a fresh engine,
 * appends audio, lets it decode, then compares buffered samples, partial transcripts or returned
 * text. Engines that decode chunk by chunk and engines that wait for finish() share the tests;
 * decode() hides the difference, and only the test of growing partials branches on it. Models are
 * loaded before audio is appended, except where the cleanup test checks what happens without them.
 */
#pragma once
// The contract every streaming engine (sonwright::StreamingAsrManager) keeps, as one typed
// test suite that each engine's tests instantiate with a traits type:
//
//     struct MyEngineTraits {
//         using Engine = MyEngine;
//         static std::unique_ptr<Engine> make();               // created, models not loaded
//         static std::size_t chunkSamples();                   // 16 kHz samples one chunk decodes
//         static std::vector<float> speech(std::size_t samples);  // audio whose every chunk decodes to words
//         static std::vector<float> bufferedSamples(const Engine&);  // appended and not yet decoded
//         static std::string typeName();                       // as the cleanup log line names it
//         static constexpr bool decodesOnlyAtFinish = true;    // optional: an engine that buffers
//     };                                                       // and transcribes at finish()
//     INSTANTIATE_TYPED_TEST_SUITE_P(MyEngine, StreamingAsrManagerContract, ::testing::Types<MyEngineTraits>);

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LogSink.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrManager.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "support/AudioFixtures.hpp"

namespace testsupport {

// Members of this fixture depend on the template parameter, so the tests reach them through
// `this->` or `TestFixture::`.
template <class Traits>
class StreamingAsrManagerContract : public ::testing::Test {
protected:
    using Engine = typename Traits::Engine;

    // Every partial transcript the engine has reported, from any thread.
    struct Partials {
        // Returns a copy made under the lock, so a test can look through it while another thread
        // reports more.
        std::vector<std::string> texts() const {
            std::lock_guard lock(mutex);
            return received;
        }
        // The callback holds `this`, so the object must stay in place for as long as the engine
        // may call it.
        sonwright::StreamingAsrManager::PartialTranscriptCallback callback() {
            return [this](const std::string& text) {
                std::lock_guard lock(mutex);
                received.push_back(text);
            };
        }
        mutable std::mutex mutex;
        std::vector<std::string> received;
    };

    // An engine that buffers decodes nothing in processBufferedAudio() and everything at finish().
    static constexpr bool decodesOnlyAtFinish() {
        // The requires expression makes the trait optional: without the member, the engine counts
        // as one that decodes chunk by chunk.
        if constexpr (requires { Traits::decodesOnlyAtFinish; }) {
            return Traits::decodesOnlyAtFinish;
        } else {
            return false;
        }
    }

    // Decodes what the engine holds, the way its kind of engine does it.
    static void decode(Engine& engine) {
        engine.processBufferedAudio();
        // The text finish() returns is dropped here; tests that use decode() look at the partials
        // or at getPartialTranscript().
        if constexpr (decodesOnlyAtFinish()) engine.finish();
    }

    std::unique_ptr<Engine> loaded() {
        auto engine = Traits::make();
        engine->loadModels();
        return engine;
    }

    // `chunks` whole chunks of speech, as one 16 kHz mono buffer.
    static platform::PCMBuffer speechChunks(std::size_t chunks) {
        return monoBuffer(Traits::speech(chunks * Traits::chunkSamples()));
    }
};

TYPED_TEST_SUITE_P(StreamingAsrManagerContract);

TYPED_TEST_P(StreamingAsrManagerContract, AppendAudioStoresSixteenKilohertzMonoAndDecodesNothing) {
    auto engine = this->loaded();
    const std::vector<float> samples = TypeParam::speech(TypeParam::chunkSamples() / 2);
    engine->appendAudio(monoBuffer(samples));
    EXPECT_EQ(TypeParam::bufferedSamples(*engine), samples) << "16 kHz mono float is stored unchanged";

    const auto left = sine(440, 48000, 4800);
    const auto right = sine(660, 48000, 4800);
    const auto stereo = floatBuffer({left, right}, 48000);
    std::vector<float> expected = samples;
    // A separate converter gives the expected samples, so the engine must store exactly these
    // floats, behind the ones it already holds.
    const auto converted = sonwright::AudioConverter().resampleBuffer(stereo);
    expected.insert(expected.end(), converted.begin(), converted.end());
    engine->appendAudio(stereo);
    EXPECT_EQ(TypeParam::bufferedSamples(*engine), expected) << "48 kHz stereo is stored as 16 kHz mono";
    // 4800 samples at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz; the resampler may differ
    // by two.
    EXPECT_NEAR(static_cast<double>(converted.size()), 1600.0, 2.0);
    // processBufferedAudio() was not called, so any text here would come from appending alone.
    EXPECT_EQ(engine->getPartialTranscript(), "");
}

TYPED_TEST_P(StreamingAsrManagerContract, AppendAudioThatCannotBeConvertedAppendsNothing) {
    auto engine = this->loaded();
    // These samples are in the buffer before the failure, to show that a refused append also
    // leaves earlier audio as it was.
    engine->appendAudio(monoBuffer({0.1f, 0.2f}));
    std::vector<float> broken = sine(440, 48000, 480);
    // One NaN among 480 samples must make the whole buffer fail, with none of the good samples
    // before it kept.
    broken[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_ANY_THROW(engine->appendAudio(floatBuffer({broken}, 48000)));
    EXPECT_EQ(TypeParam::bufferedSamples(*engine), (std::vector<float>{0.1f, 0.2f}));
}

TYPED_TEST_P(StreamingAsrManagerContract, LessThanOneChunkWaitsForMoreAudio) {
    auto engine = this->loaded();
    typename TestFixture::Partials partials;
    engine->setPartialTranscriptCallback(partials.callback());
    // One sample short of a chunk is the largest amount that still has to wait.
    const auto samples = TypeParam::speech(TypeParam::chunkSamples() - 1);
    engine->appendAudio(monoBuffer(samples));
    engine->processBufferedAudio();
    EXPECT_EQ(TypeParam::bufferedSamples(*engine), samples);
    EXPECT_TRUE(partials.texts().empty());
    EXPECT_EQ(engine->getPartialTranscript(), "");
}

TYPED_TEST_P(StreamingAsrManagerContract, PartialsCarryTheWholeTranscriptSoFar) {
    auto engine = this->loaded();
    typename TestFixture::Partials partials;
    engine->setPartialTranscriptCallback(partials.callback());
    const auto speech = TypeParam::speech(2 * TypeParam::chunkSamples());
    // Splits the speech at the chunk boundary, so each half is exactly one chunk.
    const auto half = speech.begin() + static_cast<std::ptrdiff_t>(TypeParam::chunkSamples());
    if constexpr (TestFixture::decodesOnlyAtFinish()) {
        // Nothing before finish(), which reports the text of everything appended, once.
        engine->appendAudio(monoBuffer(std::vector<float>(speech.begin(), half)));
        engine->processBufferedAudio();
        engine->appendAudio(monoBuffer(std::vector<float>(half, speech.end())));
        engine->processBufferedAudio();
        EXPECT_TRUE(partials.texts().empty());
        EXPECT_EQ(engine->getPartialTranscript(), "");
        const std::string text = engine->finish();
        EXPECT_EQ(partials.texts(), std::vector<std::string>{text});
        EXPECT_EQ(engine->getPartialTranscript(), text);
        // A buffering engine reports nothing after the first half, so a second engine transcribes
        // that half alone to give a text to compare with.
        auto firstHalfOnly = this->loaded();
        firstHalfOnly->appendAudio(monoBuffer(std::vector<float>(speech.begin(), half)));
        const std::string first = firstHalfOnly->finish();
        // An empty text is a prefix of everything and would make the next check pass for any
        // result.
        ASSERT_FALSE(first.empty());
        // Searching backwards from position 0 can match only at the start, so 0 means that `text`
        // begins with `first`.
        EXPECT_EQ(text.rfind(first, 0), 0u) << "'" << text << "' repeats '" << first << "'";
        EXPECT_GT(text.size(), first.size());
        return;
    }
    engine->appendAudio(monoBuffer(std::vector<float>(speech.begin(), half)));
    engine->processBufferedAudio();
    // A copy, so it still ends with the first chunk's transcript after the second chunk has added
    // more.
    const auto first = partials.texts();
    // Stops the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(first.back().empty());
    EXPECT_EQ(engine->getPartialTranscript(), first.back());

    engine->appendAudio(monoBuffer(std::vector<float>(half, speech.end())));
    engine->processBufferedAudio();
    const auto second = partials.texts();
    // Asks only for more reports than before, since an engine may report more than once per chunk.
    ASSERT_GT(second.size(), first.size());
    EXPECT_EQ(second.back().rfind(first.back(), 0), 0u) << "'" << second.back() << "' repeats '" << first.back() << "'";
    EXPECT_GT(second.back().size(), first.back().size());
    EXPECT_FALSE(engine->finish().empty());
}

TYPED_TEST_P(StreamingAsrManagerContract, ResetClearsTheStreamAndKeepsTheCallback) {
    auto engine = this->loaded();
    typename TestFixture::Partials partials;
    engine->setPartialTranscriptCallback(partials.callback());
    engine->appendAudio(this->speechChunks(1));
    this->decode(*engine);
    // One sample left undecoded gives reset() buffered audio to clear as well as a transcript.
    engine->appendAudio(monoBuffer({0.5f}));
    // Without a transcript before the reset, the check for an empty one after it would prove
    // nothing.
    ASSERT_FALSE(engine->getPartialTranscript().empty());

    engine->reset();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_TRUE(TypeParam::bufferedSamples(*engine).empty());
    // `partials` belongs to the test and keeps its old entries over the reset, so only growth from
    // this count shows a new report.
    const auto before = partials.texts().size();
    engine->appendAudio(this->speechChunks(1));
    this->decode(*engine);
    EXPECT_GT(partials.texts().size(), before) << "the callback set before the reset still hears the next stream";
}

TYPED_TEST_P(StreamingAsrManagerContract, ASecondCallbackReplacesTheFirst) {
    auto engine = this->loaded();
    typename TestFixture::Partials first;
    typename TestFixture::Partials second;
    engine->setPartialTranscriptCallback(first.callback());
    engine->setPartialTranscriptCallback(second.callback());
    engine->appendAudio(this->speechChunks(1));
    this->decode(*engine);
    EXPECT_TRUE(first.texts().empty());
    EXPECT_FALSE(second.texts().empty());
}

TYPED_TEST_P(StreamingAsrManagerContract, CleanupReleasesTheModelsUntilTheyAreLoadedAgain) {
    auto engine = this->loaded();
    typename TestFixture::Partials partials;
    engine->setPartialTranscriptCallback(partials.callback());
    const auto sink = std::make_shared<platform::MemoryLogSink>();
    // The sink is swapped only around cleanup(), and the previous one is back before the
    // expectations run.
    const auto previous = platform::LogSink::exchange(sink);
    engine->cleanup();
    platform::LogSink::exchange(previous);
    const auto entries = sink->entries();
    // Other log entries are allowed; one at info level with exactly this message is enough.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
        return entry.type == platform::LogType::info && entry.message == TypeParam::typeName() + " resources cleaned up";
    }));

    // Without models nothing is decoded: the engine refuses or waits, as its own rules say.
    try {
        engine->appendAudio(this->speechChunks(1));
        // Throwing a std::exception and returning quietly are both accepted; what counts is that
        // no partial arrives.
        this->decode(*engine);
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(partials.texts().empty());

    engine->loadModels();
    // Audio appended while the models were gone may still be buffered, so the stream is cleared
    // before the next chunk. The callback is not set again: the one from before cleanup() must
    // still be called.
    engine->reset();
    engine->appendAudio(this->speechChunks(1));
    this->decode(*engine);
    EXPECT_FALSE(partials.texts().empty());
}

// Each TYPED_TEST_P above has to be listed here; GoogleTest stops with an error over one that is
// missing.
REGISTER_TYPED_TEST_SUITE_P(StreamingAsrManagerContract, AppendAudioStoresSixteenKilohertzMonoAndDecodesNothing,
                            AppendAudioThatCannotBeConvertedAppendsNothing, LessThanOneChunkWaitsForMoreAudio,
                            PartialsCarryTheWholeTranscriptSoFar, ResetClearsTheStreamAndKeepsTheCallback,
                            ASecondCallbackReplacesTheFirst, CleanupReleasesTheModelsUntilTheyAreLoadedAgain);

}  // namespace testsupport
