// The detector on tiny compiled bundles run by the real model runtime (see TinyVadBundles):
// probability = min(1, 2 × mean |chunk sample|), the hidden state counts chunks, and the cell
// state is the context weighted by position (Σ (j + 1) × context[j]).
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "coreml/MLModel.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "platform/PCMBuffer.hpp"
#include "sonwright/shared/AudioConverterError.hpp"
#include "sonwright/vad/VadError.hpp"
#include "sonwright/vad/VadManager.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyVadBundles.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::TinyVadBundleOptions;
using testsupport::TinyVadBundles;
using testsupport::WhatIs;

// Passes predictions on to a real bundle, keeping every input array it was handed; throws
// instead when told to.
class RecordingBackend : public coreml::ModelBackend {
public:
    explicit RecordingBackend(std::shared_ptr<coreml::MLModel> inner) : inner_(std::move(inner)) {}

    // Hands out the description of the wrapped model, so the detector sees the same inputs and
    // outputs as without the recorder.
    const coreml::MLModelDescription& description() const override { return inner_->modelDescription(); }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& inputs,
                                                          const coreml::MLPredictionOptions& options,
                                                          coreml::MLState*) const override {
        {
            // The lock covers the recording and the check for a failure but is released before the
            // real model runs. The inputs are stored first, so a call that is made to fail is
            // recorded too.
            std::lock_guard lock(mutex_);
            // The set compares pointers, so an array that is used again adds no entry. Holding
            // shared pointers also keeps each array alive, so a later array cannot take the
            // address of a freed one and pass for it.
            for (const auto& name : inputs.featureNames()) inputs_[name].insert(inputs.multiArray(name));
            if (failure_) throw std::runtime_error(*failure_);
        }
        return inner_->prediction(inputs, options);
    }

    // The distinct arrays handed over under each input name.
    std::map<std::string, std::set<std::shared_ptr<coreml::MLMultiArray>>> inputs() const {
        // Returns a copy made under the lock, which does not change with later predictions.
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    void failWith(std::string message) {
        std::lock_guard lock(mutex_);
        // Stays in force once set: each later prediction throws this message.
        failure_ = std::move(message);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    mutable std::mutex mutex_;
    // Mutable because prediction() is const in the interface but still has to record what it
    // receives.
    mutable std::map<std::string, std::set<std::shared_ptr<coreml::MLMultiArray>>> inputs_;
    std::optional<std::string> failure_;
};

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

// The weighted sum the tiny bundle's cell state carries.
float weightedContext(const std::vector<float>& context) {
    // Summed in double and narrowed once at the end. The weights of a full 64-value context add up
    // to 64 × 65 / 2 = 2,080.
    double sum = 0;
    for (std::size_t j = 0; j < context.size(); ++j) sum += static_cast<double>(j + 1) * context[j];
    return static_cast<float>(sum);
}

class VadManagerTest : public ::testing::Test {
protected:
    // Writes the bundle into the test's own folder and loads it from there. Tests that load two
    // bundles give them different names, so that both can stand side by side in that folder.
    std::shared_ptr<coreml::MLModel> load(const TinyVadBundleOptions& options = {}, const std::string& name = "Tiny") {
        return coreml::MLModel::load(TinyVadBundles::write(directory_.path(), options, name));
    }

    // Whether the detector logged a line holding `fragment` at `type`, under its own category.
    bool logged(const std::string& fragment, platform::LogType type) const {
        const auto entries = log_.entries();
        return std::any_of(entries.begin(), entries.end(), [&](const platform::MemoryLogSink::Entry& entry) {
            return entry.category == "VadManager" && entry.type == type &&
                   entry.message.find(fragment) != std::string::npos;
        });
    }

    testsupport::TemporaryDirectory directory_;
    testsupport::LogCapture log_;
};

TEST_F(VadManagerTest, AChunkIsCutOrExtendedToOneModelWindow) {
    VadManager manager(VadConfig::defaultConfig, load());
    EXPECT_TRUE(manager.isAvailable());

    // 5,000 samples: the first 4,096 are scored and give the context; the loud tail is cut.
    std::vector<float> five(5'000, 1.0f);
    // Multiples of 1/256 are exact in float, so the results can be compared for equality. Each run
    // of 64 samples adds up to 2,016 / 256, whose mean is 0.123046875, and the probability is
    // twice that, 0.24609375. Had the loud tail been scored as well, the value would be higher.
    for (std::size_t i = 0; i < 4'096; ++i) five[i] = static_cast<float>(i % 64) / 256.0f;
    const auto cut = manager.processChunk(five);
    EXPECT_EQ(cut.probability, 2 * (2'016.0f / 256.0f) / 64.0f);
    // The context is the last 64 samples of the window, 4,032 to 4,095, and not the last 64 of the
    // 5,000 handed in.
    EXPECT_EQ(cut.outputState.context, std::vector<float>(five.begin() + 4'032, five.begin() + 4'096));

    // 10 samples: scored with 4,086 copies of the tenth, which is also the whole context.
    std::vector<float> ten(10, 0.0f);
    ten[9] = 0.25f;
    const auto extended = manager.processChunk(ten);
    // The tenth sample and its 4,086 copies make 4,087 values of 0.25, so the probability is
    // 2,043.5 / 4,096, about 0.499. Padding with zeros would give almost 0.
    EXPECT_EQ(extended.probability, 2 * (4'087 * 0.25f) / 4'096);
    EXPECT_EQ(extended.outputState.context, constant(64, 0.25f));

    // With no last sample to repeat, the window is all zeros. A single empty chunk still gives a
    // result, while process() returns none for empty audio.
    const auto empty = manager.processChunk({});
    EXPECT_EQ(empty.probability, 0.0f);
    EXPECT_EQ(empty.outputState.context, constant(64, 0.0f));
    EXPECT_FALSE(empty.isVoiceActive);
    EXPECT_GE(empty.processingTime, 0.0);

    // The context of a result is what the model sees ahead of the next chunk.
    const auto next = manager.processChunk(constant(4'096, 0.0f), cut.outputState);
    EXPECT_EQ(next.outputState.cellState, constant(128, weightedContext(cut.outputState.context)));
    // The context holds j / 256 for j from 0 to 63, so the weighted sum is Σ (j + 1) × j / 256 =
    // 87,360 / 256 = 341.25. Because the weights depend on the position, a shifted or reversed
    // context would give another value.
    EXPECT_EQ(next.outputState.cellState[0], 341.25f);
}

TEST_F(VadManagerTest, ProcessScoresConsecutiveChunksAsOneSignal) {
    VadManager manager(VadConfig::defaultConfig, load());
    // 4,097 samples: two results; the second chunk is the last sample repeated.
    auto samples = constant(4'096, 0.0f);
    samples.push_back(0.25f);
    const auto two = manager.process(samples);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[0].probability, 0.0f);
    EXPECT_EQ(two[1].probability, 0.5f);
    EXPECT_EQ(two[1].outputState.context, constant(64, 0.25f));

    // The hidden state counts the chunks of one call; every call starts from the zero state.
    std::vector<float> ramp(3 * 4'096 + 100);
    // 12,388 samples make three full chunks and one of 100 samples. The pattern repeats every 100
    // samples, which does not divide 4,096, so the full chunks end at different points of it and
    // leave different contexts. A context taken from the wrong chunk would therefore show.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 100) / 256.0f;
    // The second round expects the same counts from 1 to 4. They would go on from 5 if the
    // detector kept its state between calls.
    for (int call = 0; call < 2; ++call) {
        const auto results = manager.process(ramp);
        ASSERT_EQ(results.size(), 4U);
        for (std::size_t k = 0; k < results.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(results[k].outputState.hiddenState, constant(128, static_cast<float>(k + 1)));
            const std::vector<float> previous =
                k == 0 ? constant(64, 0.0f) : results[k - 1].outputState.context;
            // Each chunk must have seen the context its predecessor left. The first one has no
            // predecessor and sees 64 zeros.
            EXPECT_EQ(results[k].outputState.cellState, constant(128, weightedContext(previous)));
        }
    }
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
}

TEST_F(VadManagerTest, StatesOfAnyLengthFillTheirInputsFromTheFront) {
    VadManager manager(VadConfig::defaultConfig, load());
    // A full context of 7s first, so that stale values would show in the reused input.
    VadState loud = VadState::initial();
    loud.context = constant(64, 7.0f);
    EXPECT_EQ(manager.processChunk(constant(4'096, 0.0f), loud).outputState.cellState[0], 7.0f * 2'080);

    // A 32-value context fills positions 0 to 31 and leaves 32 to 63 at zero; a short hidden
    // state is zero-padded, a long one cut at 128.
    const VadState partial{constant(10, 5.0f), constant(200, 1.0f), constant(32, 1.0f)};
    const auto result = manager.processChunk(constant(4'096, 0.0f), partial);
    // The sum is 32 × 33 / 2 = 528. Sevens left over from the call before in positions 32 to 63
    // would raise it.
    EXPECT_EQ(result.outputState.cellState, constant(128, 528.0f));  // 1 + 2 + … + 32
    auto hidden = constant(128, 1.0f);
    // The model adds 1 to each hidden value: the ten given fives become 6, and the zeros that fill
    // up the rest become 1.
    std::fill(hidden.begin(), hidden.begin() + 10, 6.0f);
    EXPECT_EQ(result.outputState.hiddenState, hidden);
}

TEST_F(VadManagerTest, VoiceIsActiveFromExactlyTheThreshold) {
    VadManager manager({.defaultThreshold = 0.5f}, load());
    EXPECT_EQ(manager.config().defaultThreshold, 0.5f);
    EXPECT_EQ(manager.currentConfig(), manager.config());
    // Twice 0.25 is exactly 0.5 in float, so this chunk meets the threshold with no rounding in
    // between, and the comparison must include equality. The 0.2499 below gives about 0.4998 and
    // stays inactive.
    const auto atThreshold = manager.processChunk(constant(4'096, 0.25f));
    EXPECT_EQ(atThreshold.probability, 0.5f);
    EXPECT_TRUE(atThreshold.isVoiceActive);
    EXPECT_FALSE(manager.processChunk(constant(4'096, 0.2499f)).isVoiceActive);
}

TEST_F(VadManagerTest, OutputsAreFoundByTheirNameFragmentInAnyLetterCase) {
    VadManager exact(VadConfig::defaultConfig, load());
    VadManager fragments(VadConfig::defaultConfig, load(TinyVadBundleOptions::otherLetterCase(), "Cased"));
    std::vector<float> samples(9'000);
    // Both detectors get the same 9,000 samples, two full chunks and one of 808. The only
    // difference is how the outputs are spelled, so the values must agree exactly. An output
    // matched to the wrong role would change the states.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 3 == 0 ? 0.45f : -0.3f;
    const auto expected = exact.process(samples);
    const auto found = fragments.process(samples);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].probability, expected[k].probability);
        EXPECT_EQ(found[k].outputState, expected[k].outputState);
    }
}

TEST_F(VadManagerTest, UnusableModelOutputsFailTheChunkByName) {
    VadManager withoutProbability(VadConfig::defaultConfig, load({.withoutProbability = true}, "NoProbability"));
    EXPECT_THAT([&] { withoutProbability.processChunk(constant(4'096, 0.1f)); },
                ThrowsKind<VadError>(VadError::Kind::modelProcessingFailed,
                                     WhatIs("Model processing failed: No VAD output")));
    EXPECT_TRUE(logged("No vad output found", platform::LogType::error));

    // The model returns half of the 128 hidden values. Unlike a short state passed in by the
    // caller, which is filled up with zeros, a short output is an error.
    VadManager shortState(VadConfig::defaultConfig, load({.hiddenOutputSize = 64}, "ShortState"));
    EXPECT_THAT(
        [&] { shortState.process(constant(5'000, 0.1f)); },
        ThrowsKind<VadError>(VadError::Kind::modelProcessingFailed,
                             WhatIs("Model processing failed: New hidden state output holds 64 values, expected at least 128")));
}

TEST_F(VadManagerTest, ModelFailuresBecomeProcessingErrorsAndNoModelIsNotInitialized) {
    auto backend = std::make_shared<RecordingBackend>(load());
    VadManager manager(VadConfig::defaultConfig, std::make_shared<coreml::MLModel>(backend));
    // Set once the detector exists, so the failure meets the chunk and not the construction. The
    // plain runtime_error must come out as a VadError that keeps its text, and the same line must
    // be in the log.
    backend->failWith("the model ran out of memory");
    EXPECT_THAT([&] { manager.processChunk(constant(4'096, 0.1f)); },
                ThrowsKind<VadError>(VadError::Kind::modelProcessingFailed,
                                     WhatIs("Model processing failed: the model ran out of memory")));
    EXPECT_TRUE(logged("Model processing failed: the model ran out of memory", platform::LogType::error));

    // Construction accepts a null model, and the error comes only when a chunk is to be scored.
    // Spelling out the pointer type selects the constructor that takes a model, not the one that
    // takes a base folder.
    VadManager empty(VadConfig::defaultConfig, std::shared_ptr<coreml::MLModel>());
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_THAT([&] { empty.processChunk(constant(4'096, 0.1f)); },
                ThrowsKind<VadError>(VadError::Kind::notInitialized, WhatIs("VAD system not initialized")));
    const auto state = VadStreamState::initial();
    // The streaming path must fail in the same way as the plain one and not answer with an
    // unchanged state.
    EXPECT_THAT([&] { empty.processStreamingChunk(constant(4'096, 0.9f), state, {}, true, 2); },
                ThrowsKind<VadError>(VadError::Kind::notInitialized, WhatIs("VAD system not initialized")));
    EXPECT_TRUE(logged("VAD initialized with provided model", platform::LogType::info));
}

TEST_F(VadManagerTest, ModelInputsComeFromOnePoolOfTheDetector) {
    auto backend = std::make_shared<RecordingBackend>(load());
    const auto model = std::make_shared<coreml::MLModel>(backend);
    VadManager first(VadConfig::defaultConfig, model);
    VadManager second(VadConfig::defaultConfig, model);
    // Five full chunks and a short one below make six predictions, yet each of the three inputs
    // may show only one array. A new array per chunk would show up as six entries.
    first.process(constant(5 * 4'096, 0.2f));
    first.processChunk(constant(100, 0.2f));
    auto inputs = backend->inputs();
    ASSERT_EQ(inputs.size(), 3U);
    for (const auto& [name, arrays] : inputs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(arrays.size(), 1U) << "one array for every chunk";
    }
    const auto firstAudio = *inputs["audio_input"].begin();
    // One row of 4,160 values: 64 of context followed by the 4,096 of the chunk.
    EXPECT_EQ(firstAudio->shape(), (coreml::MLMultiArray::Shape{1, 4'160}));
    // The address must be a multiple of 64, so the data starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(firstAudio->dataPointer()) % 64, 0U);

    // Both detectors run the same model through the same recorder, so a second array under this
    // name can only come from the second detector's own pool.
    second.processChunk(constant(4'096, 0.2f));
    EXPECT_EQ(backend->inputs()["audio_input"].size(), 2U) << "two detectors share no input";
}

TEST_F(VadManagerTest, CallsFromSeveralThreadsTakeTurnsOnThePooledInputs) {
    // Each thread scores its own signal through the one detector; were two chunks written into
    // the shared inputs at once, a thread would see another's probabilities or states.
    VadManager manager(VadConfig::defaultConfig, load());
    std::vector<std::vector<float>> signals;
    std::vector<std::vector<VadResult>> expected;
    for (int t = 0; t < 4; ++t) {
        // The levels 0.1 to 0.4 give probabilities near 0.2, 0.4, 0.6 and 0.8, far enough apart
        // for a mix-up between threads to be seen. The expected results are computed here one
        // after another, before any thread starts.
        signals.push_back(constant(6 * 4'096, 0.1f * static_cast<float>(t + 1)));
        expected.push_back(manager.process(signals.back()));
    }
    // Each thread counts in its own element and the vector is never resized, so the counters need
    // no lock.
    std::vector<int> mismatches(signals.size(), 0);
    std::latch ready(static_cast<std::ptrdiff_t>(signals.size()));
    {
        // The threads join when this inner block ends. The counters are read only after it, when
        // nobody writes to them any more.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < signals.size(); ++t) {
            // The index is captured by value because the loop goes on changing t while the threads
            // run. The signals, expected results and counters outlive the threads and are captured
            // by reference.
            threads.emplace_back([&, t] {
                // Holds each thread until all four are there, so that their calls overlap instead
                // of one finishing before the next begins.
                ready.arrive_and_wait();
                for (int round = 0; round < 20; ++round) {
                    const auto results = manager.process(signals[t]);
                    for (std::size_t k = 0; k < results.size(); ++k) {
                        if (results[k].probability != expected[t][k].probability ||
                            results[k].outputState != expected[t][k].outputState) {
                            ++mismatches[t];
                        }
                    }
                }
            });
        }
    }
    EXPECT_EQ(mismatches, std::vector<int>(signals.size(), 0));
}

TEST_F(VadManagerTest, EmptyAudioRunsNoPrediction) {
    VadManager manager(VadConfig::defaultConfig, load({}, "Counted"));
    // The profile is shared by the whole process. It is cleared before counting, and it is
    // switched off and cleared again at the end so that later tests do not run with it.
    coreml::ProgramProfile::setLevel(coreml::ProgramProfile::Level::predictions);
    coreml::ProgramProfile::reset();
    const auto calls = [] {
        std::int64_t total = 0;
        for (const auto& entry : coreml::ProgramProfile::snapshot()) {
            // Adds up only the entries without an operation name that belong to this test's
            // bundle, whose name "Counted" tells it apart from other models.
            if (entry.model == "Counted.mlmodelc" && entry.operation.empty()) total += entry.calls;
        }
        return total;
    };
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
    EXPECT_TRUE(manager.segmentSpeech(std::vector<float>{}, {}).empty());
    EXPECT_TRUE(manager.segmentSpeechAudio(std::vector<float>{}, {}).empty());
    EXPECT_EQ(calls(), 0);
    // Two chunks must count as two calls. Without this check, a counter that never moved would
    // also satisfy the zero above.
    manager.process(constant(2 * 4'096, 0.1f));
    EXPECT_EQ(calls(), 2);
    coreml::ProgramProfile::setLevel(coreml::ProgramProfile::Level::off);
    coreml::ProgramProfile::reset();
}

TEST_F(VadManagerTest, BuffersAreConvertedToModelSamples) {
    VadManager manager(VadConfig::defaultConfig, load());
    std::vector<float> samples(6'000);
    // The level drops inside the first chunk, so the two chunks score differently, about 0.69 and
    // 0.1. Swapped or shifted samples would therefore change the results.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i < 3'000 ? 0.45f : 0.05f;
    auto buffer = platform::PCMBuffer::make(*platform::AudioFormat::makeStandard(16'000, 1), 6'000);
    ASSERT_TRUE(buffer);
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    buffer->setFrameLength(6'000);
    const auto fromBuffer = manager.process(*buffer);
    const auto fromSamples = manager.process(samples);
    ASSERT_EQ(fromBuffer.size(), 2U);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(fromBuffer[k].probability, fromSamples[k].probability);
}

TEST_F(VadManagerTest, AnUnreadableFileGivesTheConvertersError) {
    VadManager manager(VadConfig::defaultConfig, load());
    // One file exists but holds no audio and the other does not exist. Both must give the same
    // kind of error, naming the file, and the detector must not wrap it in a VadError.
    for (const auto& file : {directory_.writeFile("notes.wav", "not audio"), directory_ / "missing.wav"}) {
        SCOPED_TRACE(file.string());
        EXPECT_THAT([&] { manager.process(file); },
                    ThrowsKind<AudioConverterError>(AudioConverterError::Kind::fileReadFailed,
                                                    WhatIs(testing::HasSubstr(file.filename().string()))));
    }
}

}  // namespace
}  // namespace sonwright
