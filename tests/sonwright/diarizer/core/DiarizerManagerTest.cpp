// The streaming diarizer end to end on tiny compiled bundles run by the real model runtime:
// "speakers" are amplitude levels (see support/TinyDiarizerBundles.hpp).
#include "sonwright/diarizer/core/DiarizerManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "../DiarizerTestSupport.hpp"
#include "sonwright/diarizer/extraction/EmbeddingExtractor.hpp"
#include "sonwright/shared/DiarizerError.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyDiarizerBundles.hpp"

namespace sonwright {
namespace {

using diarizertest::frames;
using diarizertest::speakerAudio;
using diarizertest::Turn;
using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

constexpr float speakerA = 0.2f;  // local speaker 0, embeds at index 1
constexpr float speakerB = 0.4f;  // local speaker 1, embeds at index 2
constexpr float speakerC = 0.6f;  // local speaker 2, embeds at index 3
// One frame is 270 samples at 16 kHz, so a frame number times this step gives seconds: frame 500
// starts 8.4375 s into its chunk.
constexpr double step = 0.016875;

std::vector<Turn> turnsOf(const DiarizationResult& result) { return diarizertest::turnsOf(result.segments); }

// The turn of frames [first, end) of the chunk at `offset` seconds, quality 1.
Turn turn(const std::string& speaker, double offset, int first, int end) {
    // The sums are made in double and narrowed to float last, so rounding enters once. With offset
    // 5, frames 20 to 200 become 5.3375 s to 8.375 s.
    return {speaker, static_cast<float>(offset + first * step), static_cast<float>(offset + end * step), 1.0f};
}

// An embedding of length 1 along one axis. Two different indices give orthogonal vectors, so
// speakers built from them cannot be taken for the same voice.
std::vector<float> unit(std::size_t index) {
    std::vector<float> embedding(256, 0.0f);
    embedding[index] = 1.0f;
    return embedding;
}

// Holds the bundles that the tests share. They are written once for the suite, since nothing here
// changes them, while models and managers are made anew for each use, so speakers learned in one
// test cannot leak into the next.
class DiarizerManagerTest : public testing::Test {
protected:
    // Runs once before the first test. The folder is a static pointer because the suite hooks are
    // static and because its removal has to wait for the last test, not for the end of the first
    // one.
    static void SetUpTestSuite() {
        folder_ = new testsupport::TemporaryDirectory();
        testsupport::TinyDiarizerBundles::writeSegmentation(folder_->path());
        testsupport::TinyDiarizerBundles::writeEmbedding(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Loads both models from disk at each call. A caller may therefore replace a model in the
    // returned value without touching what another test or manager holds.
    static DiarizerModels models() {
        return DiarizerModels::load(folder_->path() / "pyannote_segmentation.mlmodelc",
                                    folder_->path() / "wespeaker_v2.mlmodelc");
    }
    // Gives a manager that can run at once: construction alone leaves it without models, and
    // diarizing before initialize() throws notInitialized.
    static std::unique_ptr<DiarizerManager> ready(const DiarizerConfig& config = {}) {
        auto manager = std::make_unique<DiarizerManager>(config);
        manager->initialize(models());
        return manager;
    }

    // 25 s: A and B in every chunk; the last chunk holds 5 s of audio.
    static std::vector<float> twoSpeakers() {
        // The first argument of frames() is the chunk's start in samples, the next two count
        // frames from there. A speaks first in chunk 0 and B first in chunk 1, so ids handed out
        // by order of speech within a chunk would come out swapped and be caught.
        return speakerAudio(400'000, {frames(0, 20, 200, speakerA), frames(0, 250, 450, speakerB),
                                      frames(160'000, 10, 150, speakerB), frames(160'000, 300, 500, speakerA),
                                      frames(320'000, 0, 100, speakerA), frames(320'000, 150, 250, speakerB)});
    }

    static testsupport::TemporaryDirectory* folder_;
};

testsupport::TemporaryDirectory* DiarizerManagerTest::folder_ = nullptr;

// Ids must follow the voice, not the position: they are given in order of first appearance and
// looked up in the speaker database for later chunks and later calls. The start time of 5 s shifts
// the reported times only, so the three chunks begin at 5, 15 and 25 s.
TEST_F(DiarizerManagerTest, DiarizesTwoSpeakersChunkByChunkWithStableIds) {
    auto manager = ready();
    std::vector<double> progress;
    const auto result =
        manager->performCompleteDiarization(twoSpeakers(), 16'000, 5.0, [&](double p) { progress.push_back(p); });

    EXPECT_EQ(turnsOf(result), (std::vector<Turn>{turn("1", 5, 20, 200), turn("2", 5, 250, 450),
                                                  turn("2", 15, 10, 150), turn("1", 15, 300, 500),
                                                  turn("1", 25, 0, 100), turn("2", 25, 150, 250)}));
    // One call after each chunk with the share of samples consumed, 160'000 / 400'000 = 0.4, then
    // 0.8, then 1.0 for the short last chunk. A closing 1.0 follows the loop, hence the value
    // twice.
    EXPECT_THAT(progress, ElementsAre(0.4, 0.8, 1.0, 1.0));
    EXPECT_EQ(result.segments.front().embedding[1], 10.0f);  // the raw chunk-level embedding
    // The optional parts of the result stay unset with the default configuration; the debug test
    // below turns on the database and the timings.
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
    // Six turns of speech leave two database entries, since each later turn was matched to an
    // existing speaker instead of founding a new one.
    EXPECT_EQ(manager->speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
    // A spoke 180, 200 and 100 frames.
    EXPECT_FLOAT_EQ(manager->speakerManager().getSpeaker("1")->duration, 180 * 0.016875f + 200 * 0.016875f + 100 * 0.016875f);

    // The next block of the stream: B again, and a third speaker.
    const auto next = manager->performCompleteDiarization(
        speakerAudio(160'000, {frames(0, 0, 100, speakerB), frames(0, 200, 300, speakerC)}), 16'000, 30.0);
    // The second call on the same manager still knows B as "2", and the unknown voice takes the
    // next free number. A database emptied between calls would have given "1" and "2".
    EXPECT_EQ(turnsOf(next), (std::vector<Turn>{turn("2", 30, 0, 100), turn("3", 30, 200, 300)}));
}

// The debug extras are filled even when nobody speaks: an empty database is reported as present
// but empty, which a caller can tell from the unset value of a normal run.
TEST_F(DiarizerManagerTest, InDebugModeTheResultCarriesTheSpeakerDatabaseAndTimings) {
    auto manager = ready({.debugMode = true});
    // The qualified name is needed, because the local variable hides the fixture's function from
    // its own initializer on. The models are kept here so that their load time can be compared
    // with the reported one.
    const auto models = DiarizerManagerTest::models();
    manager->initialize(models);
    // Ten seconds of silence make one full chunk. The segmentation model still runs on it, which
    // is why its time is above zero although no segment comes out.
    auto result = manager->performCompleteDiarization(std::vector<float>(160'000, 0.0f));
    EXPECT_TRUE(result.segments.empty());
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_TRUE(result.speakerDatabase->empty());
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_EQ(result.timings->modelCompilationSeconds, models.compilationDuration);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);

    // Seeded and found speakers alike, across calls.
    manager->initializeKnownSpeakers({Speaker({.id = "alice", .currentEmbedding = unit(200)})});
    manager->performCompleteDiarization(speakerAudio(160'000, {frames(0, 0, 100, speakerB)}));
    // One more second of silence adds nobody, yet the result lists both speakers: the database
    // reported is the manager's whole state, not what this call found.
    result = manager->performCompleteDiarization(std::vector<float>(16'000, 0.0f));
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    EXPECT_EQ(result.speakerDatabase->at("alice"), unit(200));
    // The first speaker found is "1" even with a seeded one present. Its entry has length 1, while
    // the embedding in a segment is the raw model output with 10 at the same index.
    EXPECT_EQ(result.speakerDatabase->at("1"), unit(2));
    // The total also covers the work around the models, so it must exceed the inference time
    // alone.
    EXPECT_GT(result.timings->totalProcessingSeconds, result.timings->totalInferenceSeconds);
}

// With 10 s chunks and 2 s of overlap each chunk starts 8 s, or 128'000 samples, after the one
// before. Speech in the shared 2 s is reported by both chunks, and the two turns are neither
// merged nor dropped.
TEST_F(DiarizerManagerTest, OverlappingChunksStepByTheRestOfTheChunkAndKeepEveryTurn) {
    auto manager = ready({.chunkOverlap = 2.0f});
    std::vector<double> progress;
    // A from 8.4375 s to 9.7 s: inside chunk 0 (0 … 10 s) and chunk 1 (8 … 18 s).
    const auto result = manager->performCompleteDiarization(
        speakerAudio(300'000, {frames(0, 500, 575, speakerA)}), 16'000, 0.0, [&](double p) { progress.push_back(p); });
    // Progress follows the start of the next chunk, not the end of the current one: 128'000, then
    // 256'000, then 384'000 held down to the 300'000 samples there are. The closing 1.0 comes on
    // top.
    EXPECT_THAT(progress, ElementsAre(128'000.0 / 300'000, 256'000.0 / 300'000, 1.0, 1.0));
    const auto turns = turnsOf(result);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0], turn("1", 0, 500, 575));
    // The second turn is compared loosely, because chunk 1 starts off the frame grid of chunk 0:
    // the speech begins 7'000 samples into it, which is about 25.9 frames, so its edges need not
    // equal those of the first turn.
    EXPECT_EQ(turns[1].speaker, "1");
    EXPECT_LT(turns[1].start, turns[0].end);  // the same speech seen by both chunks
}

// Durations are rounded first and judged afterwards: 10.4 s becomes 10 s and behaves like the
// default, 10.5 s becomes 11 s and is refused. An overlap as long as the chunk would leave a step
// of zero, so the audio would never advance.
TEST_F(DiarizerManagerTest, ChunkDurationsRoundToWholeSecondsAndAGeometryThatCannotRunIsRefusedUpFront) {
    const auto audio = twoSpeakers();
    auto plain = ready();
    auto rounded = ready({.chunkDuration = 10.4f});
    EXPECT_EQ(turnsOf(rounded->performCompleteDiarization(audio)), turnsOf(plain->performCompleteDiarization(audio)));

    struct Case {
        DiarizerConfig config;
        std::int64_t sampleRate;
        std::string message;
    };
    // Each row breaks one value and leaves the others at values that run, so the message can only
    // come from that value. The duration messages quote both the value given and the one it rounds
    // to.
    const std::vector<Case> cases{
        {{.chunkDuration = 10.5f}, 16'000, "chunkDuration 10.5 rounds to 11 s"},
        {{.chunkOverlap = 10.0f}, 16'000, "chunkOverlap 10.0 rounds to 10 s"},
        {{}, 0, "Sample rate 0 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Construction and initialize() accept such a configuration; the refusal comes with the
        // call that would have to use it.
        auto manager = ready(c.config);
        int calls = 0;
        // Empty audio is tried as well, since without the check up front it would pass as a run
        // with no chunks and report a final progress.
        for (const auto& samples : {audio, std::vector<float>{}}) {
            EXPECT_THAT([&] { manager->performCompleteDiarization(samples, c.sampleRate, 0.0, [&](double) { ++calls; }); },
                        ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed,
                                                  WhatIs(testing::HasSubstr(c.message))));
        }
        // Neither a progress call nor a speaker may remain from a refused run, for both inputs
        // together.
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(manager->speakerManager().speakerCount(), 0);
    }
    // This manager has just finished a run, so the start time is the one thing wrong. A NaN would
    // spread into the times of each segment.
    EXPECT_THAT([&] { plain->performCompleteDiarization(audio, 16'000, std::nan("")); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed,
                                          WhatIs("Processing failed: atTime nan is not a finite number of seconds")));
}

TEST_F(DiarizerManagerTest, EmptyAudioGivesNoTurnsAndOneFinalProgress) {
    auto manager = ready();
    std::vector<double> progress;
    const auto result = manager->performCompleteDiarization({}, 16'000, 0.0, [&](double p) { progress.push_back(p); });
    EXPECT_TRUE(result.segments.empty());
    EXPECT_THAT(progress, ElementsAre(1.0));
}

// The limit is strict: 10 active frames are not enough, 11 are. The minimum duration is lowered to
// 0.1 s so that it cannot decide the case, as 10 frames already last 0.16875 s.
TEST_F(DiarizerManagerTest, ALocalSpeakerNeedsMoreThanTheLeastActiveFramesForTheDatabase) {
    struct Case {
        int frames;
        std::int64_t speakers;
    };
    for (const Case& c : {Case{10, 0}, Case{11, 1}}) {
        SCOPED_TRACE(c.frames);
        // A fresh manager for each row, or a speaker stored by one row would be counted in the
        // next.
        auto manager = ready({.minSpeechDuration = 0.1f});
        manager->performCompleteDiarization(speakerAudio(160'000, {frames(0, 100, 100 + c.frames, speakerA)}));
        EXPECT_EQ(manager->speakerManager().speakerCount(), c.speakers);
    }
    // 100 frames of speech are 1.6875 s for the database.
    auto manager = ready();
    manager->performCompleteDiarization(speakerAudio(160'000, {frames(0, 100, 200, speakerA)}));
    EXPECT_FLOAT_EQ(manager->speakerManager().getSpeaker("1")->duration, 1.6875f);
}

// Follows one manager through its life: without models, initialized, cleaned up, initialized
// again, and at last without an extractor. Each state that lacks a needed part must refuse with
// the same error.
TEST_F(DiarizerManagerTest, RefusesToWorkWithoutModels) {
    // Declared before the manager, so that it also catches what is logged from construction on.
    testsupport::LogCapture log;
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.segmentationModel(), nullptr);
    EXPECT_EQ(manager.embeddingExtractor(), nullptr);
    const auto notInitialized = ThrowsKind<DiarizerError>(
        DiarizerError::Kind::notInitialized, WhatIs("Diarization system not initialized. Call initialize() first."));
    EXPECT_THAT([&] { manager.performCompleteDiarization(std::vector<float>(16'000)); }, notInitialized);
    EXPECT_THAT([&] { manager.extractSpeakerEmbedding(std::vector<float>(16'000)); }, notInitialized);

    const auto models = DiarizerManagerTest::models();
    manager.initialize(models);
    EXPECT_TRUE(manager.isAvailable());
    // The pointers are equal: the manager shares the caller's model object instead of loading its
    // own.
    EXPECT_EQ(manager.segmentationModel(), models.segmentationModel);
    EXPECT_TRUE(log.contains("Initializing diarization system", "Diarizer"));
    EXPECT_TRUE(log.contains("EmbeddingExtractor initialized with embedding model", "Diarizer"));
    manager.performCompleteDiarization(speakerAudio(160'000, {frames(0, 0, 100, speakerA)}));

    manager.cleanup();
    EXPECT_TRUE(log.contains("Diarization resources cleaned up", "Diarizer"));
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT([&] { manager.performCompleteDiarization(std::vector<float>(16'000)); }, notInitialized);
    // The database and the extractor outlive the models.
    EXPECT_NE(manager.embeddingExtractor(), nullptr);
    manager.initialize(models);
    const auto result = manager.performCompleteDiarization(speakerAudio(160'000, {frames(0, 0, 100, speakerA)}));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments.front().speakerId, "1");

    // Both models are still loaded here, so this shows that a run needs the extractor as much as
    // the models.
    manager.setEmbeddingExtractor(nullptr);
    EXPECT_THAT([&] { manager.performCompleteDiarization(std::vector<float>(16'000)); }, notInitialized);
}

// The database takes its settings from the configuration at construction, before any model is
// loaded. The two managers show that each has a memory optimizer of its own and shares no buffers
// through it.
TEST_F(DiarizerManagerTest, StartsWithItsOwnPartsAndAnEmptyDatabaseFromItsThresholds) {
    DiarizerManager first({.clusteringThreshold = 0.5f, .minSpeechDuration = 2.0f, .minEmbeddingUpdateDuration = 3.0f});
    DiarizerManager second;
    EXPECT_EQ(first.segmentationProcessor().logger.category(), "Segmentation");
    EXPECT_NE(first.segmentationProcessor().memoryOptimizer, second.segmentationProcessor().memoryOptimizer);
    const auto& database = first.speakerManager();
    EXPECT_EQ(database.speakerCount(), 0);
    // The two distances lie on either side of the clustering threshold: 0.5 gives 0.6 and 0.4.
    // They are derived, so they are compared with float tolerance, while the durations are passed
    // on unchanged and must match exactly.
    EXPECT_FLOAT_EQ(database.speakerThreshold, 0.6f);
    EXPECT_FLOAT_EQ(database.embeddingThreshold, 0.4f);
    EXPECT_EQ(database.minSpeechDuration, 2.0f);
    EXPECT_EQ(database.minEmbeddingUpdateDuration, 3.0f);
    EXPECT_EQ(first.config().clusteringThreshold, 0.5f);
}

// initialize() has to check both models before it replaces anything. A manager that was working
// then keeps its models and its extractor, and the unchanged pointer shows that not even an equal
// new extractor was made.
TEST_F(DiarizerManagerTest, RefusesModelsWithoutBothModelsAndKeepsWhatItHad) {
    auto manager = ready();
    const auto before = manager->embeddingExtractor();
    for (bool withSegmentation : {false, true}) {
        // The flag says which model survives: false removes the segmentation model, true the
        // embedding model. Loading afresh in each round keeps the other one present.
        auto models = DiarizerManagerTest::models();
        (withSegmentation ? models.embeddingModel : models.segmentationModel) = nullptr;
        EXPECT_THAT([&] { manager->initialize(models); },
                    ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed,
                                              WhatIs(testing::EndsWith(withSegmentation ? "without an embedding model"
                                                                                        : "without a segmentation model"))));
    }
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_EQ(manager->embeddingExtractor(), before);
    // The extractor guards itself in the same way, for callers that build one without a manager.
    EXPECT_THAT([] { EmbeddingExtractor extractor(nullptr); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed));
}

TEST_F(DiarizerManagerTest, ExtractsOneRawEmbeddingOfShortAudio) {
    auto manager = ready();
    // 2.5 s of B, repeated to the whole window by the extractor.
    auto embedding = manager->extractSpeakerEmbedding(speakerAudio(40'000, {{0, 40'000, speakerB}}));
    std::vector<float> expected(256, 0.0f);
    expected[2] = 10.0f;
    ASSERT_EQ(embedding.size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(embedding[i], expected[i], 1e-4) << i;
    EXPECT_TRUE(manager->validateEmbedding(embedding));
    // A zero vector has no direction to compare, so it must not count as an embedding.
    EXPECT_FALSE(manager->validateEmbedding(std::vector<float>(256, 0.0f)));
    EXPECT_TRUE(manager->validateAudio(speakerAudio(16'000, {{0, 16'000, speakerB}})).isValid);

    // A segmentation model that does not declare its frames.
    DiarizerModels models = DiarizerManagerTest::models();
    // The declared output has one dimension, where the usable shapes in this file have three with
    // the frames in the middle. The count of 589 is there, but nothing marks it as frames, so the
    // extraction refuses.
    models.segmentationModel = diarizertest::segmentationModel(
        [](const coreml::MLFeatureProvider&, coreml::MLState*) { return coreml::MLDictionaryFeatureProvider::Dictionary{}; },
        {589});
    manager->initialize(models);
    EXPECT_THAT([&] { manager->extractSpeakerEmbedding(std::vector<float>(16'000, 0.1f)); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed,
                                          WhatIs("Processing failed: Cannot determine segmentation frame count from "
                                                 "model output shape")));
}

// Replaces one model at a time by a fake whose output has the wrong size. Reading such an output
// by the expected layout would run past its end, so the sizes must be checked first. One manager
// serves all cases, with initialize() exchanging the models.
TEST_F(DiarizerManagerTest, ModelOutputsAreCheckedBeforeTheyAreRead) {
    const auto answering = [](coreml::MLMultiArray::Shape shape) {
        // The shape is captured by value, because the model calls the inner function long after
        // this helper has returned. The same shape is declared and delivered, so the two agree
        // with each other.
        return diarizertest::segmentationModel(
            [shape](const coreml::MLFeatureProvider&, coreml::MLState*) {
                return coreml::MLDictionaryFeatureProvider::Dictionary{
                    {"segments", coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32)}};
            },
            shape);
    };
    auto models = DiarizerManagerTest::models();
    // Two full chunks with A in both, so an empty result below cannot be blamed on silence.
    const auto audio = speakerAudio(320'000, {frames(0, 0, 100, speakerA), frames(160'000, 0, 100, speakerA)});

    // No frames: no turns, no speakers.
    models.segmentationModel = answering({1, 0, 7});
    auto manager = ready();
    manager->initialize(models);
    EXPECT_TRUE(manager->performCompleteDiarization(audio).segments.empty());
    EXPECT_EQ(manager->speakerManager().speakerCount(), 0);

    // Six classes: refused, naming what was found.
    models.segmentationModel = answering({1, 589, 6});
    manager->initialize(models);
    EXPECT_THAT([&] { manager->performCompleteDiarization(audio); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed,
                                          WhatIs(testing::HasSubstr("6 classes per frame"))));

    // A short embedding output.
    models = DiarizerManagerTest::models();
    // The real segmentation model is back, so A is found and the embedding step is reached. It
    // would need 3 × 256 = 768 values for three local speakers and gets 3 × 64 = 192.
    models.embeddingModel = diarizertest::embeddingModel([](const coreml::MLFeatureProvider&, coreml::MLState*) {
        return coreml::MLDictionaryFeatureProvider::Dictionary{
            {"embedding", coreml::MLMultiArray::make({3, 64}, coreml::MLMultiArrayDataType::float32)}};
    });
    manager->initialize(models);
    EXPECT_THAT([&] { manager->performCompleteDiarization(audio); },
                ThrowsKind<DiarizerError>(DiarizerError::Kind::processingFailed,
                                          WhatIs(testing::HasSubstr("holds 192 values"))));
    // The refusal comes before the database is touched, so no half-read speaker is left behind.
    EXPECT_EQ(manager->speakerManager().speakerCount(), 0);
}

}  // namespace
}  // namespace sonwright
