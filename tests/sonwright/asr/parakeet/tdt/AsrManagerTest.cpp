/*
 * Checks transcription, mostly of audio that fits one window, on tiny in-process models whose
 * input carries a scripted list of tokens. scriptFor picks ids that fit a sample count,
 * TinyTdtCodec::speak turns them into samples, and textOf spells the same ids as the expected
 * text. The vocabulary given to the engine and textOf both draw on pieceOf, so the two sides of a
 * comparison stay in step. Other tests change one condition, such as a model output, the edition,
 * the language hint or a stop request, and look at the error, the log, the decoder state or the
 * progress stream.
 */
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sonwright/asr/shared/ASRError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyTdtModels.hpp"

using sonwright::ASRConfig;
using sonwright::ASRError;
using sonwright::AsrManager;
using sonwright::AsrModels;
using sonwright::AsrModelVersion;
using sonwright::ASRResult;
using sonwright::AsrVocabulary;
using sonwright::TdtDecoderState;
using testsupport::TinyTdtCodec;
using testsupport::TinyTdtOptions;
using Ids = std::vector<std::int64_t>;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace {

// Even ids open a word and odd ids continue one, so 100, 101 reads as w100s101 and 10, 3000 as two
// words. The three punctuation ids are tested first because the parity rule would otherwise give
// them ordinary pieces.
std::string pieceOf(std::int64_t id) {
    if (id == 7883) return ".";
    if (id == 7956) return "?";
    if (id == 8020) return "!";
    return id % 2 == 0 ? "\u2581w" + std::to_string(id) : "s" + std::to_string(id);
}

std::shared_ptr<const AsrVocabulary> vocabularyOf(std::int64_t size) {
    auto vocabulary = std::make_shared<AsrVocabulary>();
    for (int id = 0; id < size; ++id) (*vocabulary)[id] = pieceOf(id);
    return vocabulary;
}

// A blankId set by the caller is overwritten with that of the edition, and the vocabulary gets the
// same size, so ids from 0 to the blank minus 1 have a piece. The other options pass through
// unchanged.
AsrModels tinyModels(AsrModelVersion version = AsrModelVersion::v3, TinyTdtOptions options = {}) {
    options.blankId = sonwright::AsrModelVersions::blankId(version);
    const auto tiny = testsupport::TinyTdtModels::make(options);
    AsrModels models;
    models.preprocessor = tiny.preprocessor;
    models.encoder = tiny.encoder;
    models.decoder = tiny.decoder;
    models.joint = tiny.joint;
    models.configuration = AsrModels::defaultConfiguration();
    models.vocabulary = vocabularyOf(options.blankId);
    models.version = version;
    return models;
}

// What convertTokensToText gives for a script.
std::string textOf(const Ids& tokens) {
    std::string text;
    for (const auto id : tokens) text += pieceOf(id);
    std::string spaced;
    for (std::size_t i = 0; i < text.size();) {
        // The word marker takes three bytes in UTF-8, hence the step of 3. Near the end of the
        // text compare looks at the bytes that remain and simply finds no match.
        if (text.compare(i, 3, "\u2581") == 0) {
            spaced += ' ';
            i += 3;
        } else {
            spaced += text[i++];
        }
    }
    // Drops the leading space that the first word marker leaves: 100, 101, 7883 becomes "
    // w100s101." and then "w100s101.". An empty script gives an empty text.
    const auto first = spaced.find_first_not_of(' ');
    return first == std::string::npos ? "" : spaced.substr(first);
}

// A script that fits `sampleCount` samples: one token every other frame.
Ids scriptFor(std::size_t sampleCount, std::int64_t firstToken = 100) {
    // Rounds up to whole frames of 1280 samples: 4800 samples give 4 frames and so the tokens 100
    // and 102, while 239360 give exactly 187 frames and one sample more gives 188.
    const std::size_t frames = (sampleCount + 1279) / 1280;
    Ids tokens;
    // The id grows with the frame, in steps of 2, so an even first token makes every piece start a
    // word. The cap of 150 tokens takes effect above 300 frames, which no count used here reaches.
    for (std::size_t f = 0; f < frames && f / 2 < 150; f += 2) tokens.push_back(firstToken + static_cast<std::int64_t>(f));
    return tokens;
}

class AsrManagerTest : public ::testing::Test {
protected:
    // The decoder state is new for each call and dropped afterwards; tests that look at the state
    // call the manager themselves.
    ASRResult transcribe(AsrManager& manager, const std::vector<float>& samples) {
        auto state = TdtDecoderState::make(2);
        return manager.transcribe(samples, state);
    }

    testsupport::ScopedEnvironment environment_;
    // Lives from before the test body until after it, so it also catches lines logged while a
    // manager is being created, which the tests for absent lines depend on.
    testsupport::LogCapture log_;
};

}  // namespace

TEST_F(AsrManagerTest, ProgramCallSequenceReturnsTheScriptedText) {
    AsrManager manager(ASRConfig::defaultConfig());
    manager.loadModels(tinyModels());
    // The counts sit on the borders: 4800 is the shortest audio accepted, 239360 fills 187 frames
    // exactly, 239361 begins another, and 240000 is the longest that still counts as one window.
    // One manager serves them all, so nothing may carry over between calls.
    for (const std::size_t count : {4800u, 16000u, 80000u, 239360u, 239361u, 240000u}) {
        const Ids script = scriptFor(count);
        // A new state for each count, since transcribe leaves its last token in the state it was
        // given.
        auto state = TdtDecoderState::make(2);
        const ASRResult result = manager.transcribe(TinyTdtCodec::speak(script, count), state, std::nullopt);
        EXPECT_EQ(result.text, textOf(script)) << count;
        ASSERT_TRUE(result.tokenTimings) << count;
        ASSERT_EQ(result.tokenTimings->size(), script.size()) << count;
        EXPECT_EQ(result.tokenTimings->front().tokenId, script.front());
        // The token sits at frame 0, and taking off the one frame of delay would give -0.08; the
        // start is expected at 0.
        EXPECT_DOUBLE_EQ(result.tokenTimings->front().startTime, 0.0);
        if (script.size() > 1) {
            // A frame lasts 1280 / 16000 = 0.08 s, so frame 2 lies at 0.16 s.
            EXPECT_NEAR((*result.tokenTimings)[1].startTime, 0.08, 1e-9);  // frame 2, one frame of emission delay
            EXPECT_NEAR((*result.tokenTimings)[1].endTime, 0.16, 1e-9);
        }
        EXPECT_NEAR(result.confidence, 0.9f, 1e-5);
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(count) / 16000.0);
        EXPECT_GE(result.processingTime, 0.0);
        EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
        EXPECT_EQ(state.lastToken, script.back());
        EXPECT_FALSE(state.timeJump);
    }
    EXPECT_TRUE(log_.contains("AsrManager loaded successfully with provided models", "ASR"));
}

TEST_F(AsrManagerTest, TooShortAudioIsInvalidAndUnloadedEngineIsNotInitialized) {
    AsrManager manager;
    // Ten samples are too few as well, so this also fixes the order of the checks: missing models
    // are reported before bad audio.
    EXPECT_THAT([&] { transcribe(manager, std::vector<float>(10, 0.0f)); },
                ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    manager.loadModels(tinyModels());
    // 4799 and 4800 samples stand on either side of the 0.3 s minimum.
    EXPECT_THAT([&] { transcribe(manager, std::vector<float>(4799, 0.0f)); },
                ThrowsKind<ASRError>(ASRError::Kind::invalidAudioData));
    EXPECT_NO_THROW(transcribe(manager, std::vector<float>(4800, 0.0f)));
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT([&] { transcribe(manager, std::vector<float>(4800, 0.0f)); },
                ThrowsKind<ASRError>(ASRError::Kind::notInitialized));
    EXPECT_EQ(manager.convertTokensToText(Ids{100, 7883}), "w100.");  // the vocabulary stays
}

TEST_F(AsrManagerTest, SilenceGivesAnEmptyTextWithMinimumConfidenceAndNoRecovery) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels());
    // Silence as long as the speech in the next test, so the missing recovery comes from the
    // content and not from the length.
    const auto result = transcribe(manager, std::vector<float>(48000, 0.0f));
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    // Decoding nothing still yields a list of timings, an empty one, not a missing one.
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_TRUE(result.tokenTimings->empty());
    EXPECT_FALSE(log_.contains("recovered"));
}

TEST_F(AsrManagerTest, EmptyFirstDecodeOfSpeechIsRecoveredWithAnotherLengthPolicy) {
    TinyTdtOptions options;
    // Makes the tiny encoder give nothing under the first length policy, so text can only come
    // from the second attempt.
    options.encoderNeedsFullMelLength = true;
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels(AsrModelVersion::v3, options));
    const Ids script = scriptFor(48000, 1000);
    auto state = TdtDecoderState::make(2);
    const auto result = manager.transcribe(TinyTdtCodec::speak(script, 48000), state);
    EXPECT_EQ(result.text, textOf(script));
    EXPECT_TRUE(log_.contains("Empty decode of 3.0 s of speech recovered with the encoderFull length policy (#909): " +
                              std::to_string(script.size()) + " tokens"));
    // The state must come from the successful attempt: 48000 samples give 38 frames and 19 tokens,
    // the last being 1036.
    EXPECT_EQ(state.lastToken, script.back());
}

TEST_F(AsrManagerTest, ShortSpeechThatDecodesEmptyIsNotRetried) {
    TinyTdtOptions options;
    options.encoderNeedsFullMelLength = true;
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels(AsrModelVersion::v3, options));
    // The same encoder option as above, but 1.5 s of speech instead of 3.0 s: the empty result
    // stands.
    EXPECT_EQ(transcribe(manager, TinyTdtCodec::speak(scriptFor(24000, 1000), 24000)).text, "");
    EXPECT_FALSE(log_.contains("recovered"));
}

TEST_F(AsrManagerTest, OneEngineServesConcurrentCallersLikeSerialOnes) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels());
    std::vector<std::vector<float>> inputs;
    // Lengths run from 16000 to 56000 samples and each script starts at another id, so a result
    // that ended up with the wrong caller would change the text.
    for (int i = 0; i < 6; ++i) inputs.push_back(TinyTdtCodec::speak(scriptFor(16000 + 8000 * i, 200 + 10 * i), 16000 + 8000 * i));
    std::vector<std::string> serial;
    for (const auto& samples : inputs) serial.push_back(transcribe(manager, samples).text);

    // Sized before the threads start, so each one writes its own element and the vector never
    // moves; no lock is needed.
    std::vector<std::string> concurrent(inputs.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        threads.emplace_back([&, i] {
            // transcribe writes to the state, so each thread needs its own; the engine is the only
            // thing shared.
            auto state = TdtDecoderState::make(2);
            concurrent[i] = manager.transcribe(inputs[i], state).text;
        });
    }
    // Destroying a jthread joins it, so the results are complete before they are compared.
    threads.clear();
    EXPECT_EQ(concurrent, serial);
}

TEST_F(AsrManagerTest, BrokenModelOutputsAreProcessingFailures) {
    struct Case { TinyTdtOptions options; const char* message; };
    // Each case spoils one model output, and the message must name what was found: the second
    // shape has two dimensions.
    const Case cases[] = {
        {{.encoderHalfPrecision = true}, "Unsupported encoder output type: Float16"},
        {{.encoderWrongRank = true}, "Invalid encoder output shape: [1024, 187]"},
        {{.jointWithoutTokenId = true}, "Joint decision output missing token_id"},
    };
    for (const auto& c : cases) {
        AsrManager manager(ASRConfig::defaultConfig(), tinyModels(AsrModelVersion::v3, c.options));
        EXPECT_THAT(
            [&] {
                transcribe(manager, TinyTdtCodec::speak({5, 6}, 16000));
            },
            ThrowsKind<ASRError>(ASRError::Kind::processingFailed, ErrorProperty(&ASRError::message, c.message)));
    }
}

TEST_F(AsrManagerTest, AFailedLongTranscriptionEndsItsProgressSessionWithTheError) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels(AsrModelVersion::v3, {.encoderWrongRank = true}));
    auto stream = manager.transcriptionProgressStream();
    // One sample more than a single window, which is what opens a progress session.
    EXPECT_THAT([&] { transcribe(manager, std::vector<float>(240001, 0.0f)); },
                ThrowsKind<ASRError>(ASRError::Kind::processingFailed));
    // The value sent before the failure is still delivered; the error comes out of a later
    // receive.
    EXPECT_EQ(stream->receive(), std::optional<double>(0.0));
    EXPECT_THROW(
        {
            while (stream->receive()) {
            }
        },
        ASRError);
}

TEST_F(AsrManagerTest, OnlyAudioLongerThanOneWindowOpensAndFinishesASession) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels());
    auto state = TdtDecoderState::make(2);
    auto stream = manager.transcriptionProgressStream();
    stream->receive();  // the 0.0 of the session opened with the engine
    // Exactly one window leaves the stream open; the call below, with one sample more, ends it
    // with 1.0.
    manager.transcribe(TinyTdtCodec::speak({5, 6}, 240000), state);
    EXPECT_FALSE(stream->isEnded());
    manager.transcribe(TinyTdtCodec::speak({5, 6}, 240001), state);
    std::vector<double> values;
    while (const auto value = stream->receive()) values.push_back(*value);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_TRUE(stream->isEnded());
}

// Each loadModels replaces the set before it, and the answers follow the edition now installed.
// Without models the manager reports 2 layers and mel context; loading v3 turns the mel context
// off.
TEST_F(AsrManagerTest, StateDependsOnTheInstalledEdition) {
    AsrManager manager;
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_TRUE(manager.melChunkContext());
    EXPECT_FALSE(manager.isAvailable());
    manager.loadModels(tinyModels());
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_FALSE(manager.melChunkContext());
    EXPECT_TRUE(manager.isAvailable());

    auto fused = tinyModels();
    fused.version = AsrModelVersion::tdtCtc110m;
    // This edition counts as available without a separate encoder; the same null in a v3 set
    // further down does not.
    fused.encoder = nullptr;
    manager.loadModels(fused);
    EXPECT_EQ(manager.decoderLayerCount(), 1);
    EXPECT_TRUE(manager.isAvailable());

    auto missingEncoder = tinyModels();
    missingEncoder.encoder = nullptr;
    manager.loadModels(missingEncoder);
    EXPECT_FALSE(manager.isAvailable());

    // The seventh argument overrides the edition, since v3 on its own reports no mel context.
    const AsrManager overridden(ASRConfig(16000, {}, 1024, 4, true, 480000, true), tinyModels());
    EXPECT_TRUE(overridden.melChunkContext());
}

TEST_F(AsrManagerTest, ModelsGivenAtCreationAreInstalledWithoutLogLines) {
    const AsrManager manager(ASRConfig::defaultConfig(), tinyModels());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.convertTokensToText(Ids{100, 101, 7883}), "w100s101.");
    EXPECT_FALSE(log_.contains("Loading AsrManager"));
}

TEST_F(AsrManagerTest, PreprocessorInputDeclaresTheValidLength) {
    // No models are loaded: building the input does not need them.
    const AsrManager manager;
    const std::vector<float> samples(1000, 0.5f);
    const auto full = manager.preparePreprocessorInput(samples, std::nullopt);
    EXPECT_EQ(full->multiArray("audio_length")->value(0).int64Value(), 1000);
    // The shorter length goes into audio_length alone. The signal keeps its 1000 samples, and the
    // last is still 0.5, neither cut off nor zeroed.
    const auto partial = manager.preparePreprocessorInput(samples, 800);
    EXPECT_EQ(partial->multiArray("audio_length")->value(0).int64Value(), 800);
    EXPECT_EQ(partial->multiArray("audio_signal")->shape(), (coreml::MLMultiArray::Shape{1, 1000}));
    EXPECT_EQ(partial->multiArray("audio_signal")->value(999).floatValue(), 0.5f);
}

TEST_F(AsrManagerTest, LanguageHintIsIgnoredWithANoteOutsideTheV3Family) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels(AsrModelVersion::v2));
    auto state = TdtDecoderState::make(2);
    // The hint costs a log line, not the transcription: the text is the one expected without it.
    const auto result = manager.transcribe(TinyTdtCodec::speak({10, 11}, 16000), state, sonwright::Language::german);
    EXPECT_EQ(result.text, "w10s11");
    EXPECT_TRUE(log_.contains(
        "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2."));
}

TEST_F(AsrManagerTest, JapaneseEditionKeepsItsOutputWhateverTheHint) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels(AsrModelVersion::tdtJa));
    auto state = TdtDecoderState::make(2);
    const auto result = manager.transcribe(TinyTdtCodec::speak({10, 3000}, 16000), state, sonwright::Language::english);
    EXPECT_EQ(result.text, "w10 w3000");
    EXPECT_TRUE(log_.contains("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                              "Latin/Cyrillic only; Japanese output is always kept."));
}

TEST_F(AsrManagerTest, ARequestedStopCancelsTheTranscription) {
    AsrManager manager(ASRConfig::defaultConfig(), tinyModels());
    std::stop_source source;
    // Stopping before the call makes the outcome independent of timing, and shows that audio of a
    // single window honours the token too.
    source.request_stop();
    auto state = TdtDecoderState::make(2);
    EXPECT_THROW(manager.transcribe(TinyTdtCodec::speak({1, 2}, 16000), state, std::nullopt, source.get_token()),
                 sonwright::CancellationError);
}

TEST(AsrManagerFeatures, FullMelLengthIsDeclaredOnlyForThreeDimensionalMel) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    auto mel = MLMultiArray::make({1, 80, 42}, MLMultiArrayDataType::float32);
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // 7 is deliberately not the mel's last dimension, so the 42 read back below must come from the
    // shape.
    length->setValue(0, 7);
    const auto declared = AsrManager::declaringFullMelLength(AsrManager::createFeatureProvider({{"mel", mel}, {"mel_length", length}}));
    EXPECT_EQ(declared->multiArray("mel_length")->value(0).int64Value(), 42);
    // Compares pointers: the mel array is passed on, not copied.
    EXPECT_EQ(declared->multiArray("mel"), mel);
    const auto flat = AsrManager::createFeatureProvider(
        {{"mel", MLMultiArray::make({80, 42}, MLMultiArrayDataType::float32)}, {"mel_length", length}});
    // With a two-dimensional mel, or without a mel_length as below, the very same provider comes
    // back.
    EXPECT_EQ(AsrManager::declaringFullMelLength(flat), flat);
    const auto noLength = AsrManager::createFeatureProvider({{"mel", mel}});
    EXPECT_EQ(AsrManager::declaringFullMelLength(noLength), noLength);
}
