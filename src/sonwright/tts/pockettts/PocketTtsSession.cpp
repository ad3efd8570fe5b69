/*
 * Speaks queued text on one background thread and hands the audio out frame by frame. Text goes
 * into text_, generateLoop trims it and splits it into chunks, and each chunk's frames go to
 * frames_, which also carries the end or the error. Every chunk starts again from the same voice
 * state, while mimiState and rng in setup_ run on from chunk to chunk. Chunks take one of two
 * paths, chosen by whether setup_ holds stateModels. The two factories at the end gather the
 * models from the bound store, fill a Setup and start the thread.
 */
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"

#include <algorithm>
#include <cmath>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsModelStore.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include "sonwright/tts/pockettts/PocketTtsStreamingGenerator.hpp"

namespace sonwright {

using Synth = PocketTtsSynthesizer;

namespace {

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe, so the caller's thread and the worker may both log.
const AppLogger& pocketTtsSessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

// Session creation logs under the synthesizer's name, generation under the session's.
const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

}  // namespace

PocketTtsSession::PocketTtsSession(Setup setup) : setup_(std::move(setup)) {}

// The session has to be owned by a shared_ptr: start() calls shared_from_this, which throws
// otherwise, and frames() relies on weak_from_this. No thread runs until start().
std::shared_ptr<PocketTtsSession> PocketTtsSession::make(Setup setup) {
    return std::shared_ptr<PocketTtsSession>(new PocketTtsSession(std::move(setup)));
}

// The worker's closure owns a reference until its loop has returned, so dropping the caller's last
// reference does not stop a running session; finish() or cancel() does that. When the last
// reference goes on another thread, the jthread member joins in its own destructor.
PocketTtsSession::~PocketTtsSession() {
    worker_.request_stop();
    text_->finish();
    // The background thread may hold the last reference: it never joins itself.
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) worker_.detach();
}

// The stream's callback holds only a weak reference, so a consumer that keeps the stream does not
// keep the session alive. Once the session is gone, cancelling does nothing.
PocketTtsFrameStream PocketTtsSession::frames() {
    // The consumer's thread is never the generation thread, so cancelling there may wait.
    return PocketTtsFrameStream(frames_, [weak = weak_from_this()] {
        if (const auto session = weak.lock()) session->cancel();
    });
}

// Only queues the text; chunking and synthesis happen later on the worker, so their errors arrive
// through the frames and not here.
void PocketTtsSession::enqueue(std::string text) { text_->send(std::move(text)); }

// Closes the input without requesting a stop, so the chunk being spoken is not cut off. cancel()
// does both.
void PocketTtsSession::finish() { text_->finish(); }

// Unless called on the worker itself, it blocks until the loop has returned. The stop is requested
// before the input is closed, so a loop woken by the closing already sees it. The loop does not
// take workerMutex_, so holding the lock while joining cannot deadlock with it. A second call
// finds nothing left to join.
void PocketTtsSession::cancel() {
    std::lock_guard lock(workerMutex_);
    worker_.request_stop();
    text_->finish();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// The lock keeps the assignment to worker_ from racing with cancel(). Move-assigning over a
// running jthread would request its stop and join it, which is why an earlier thread is detached
// first.
void PocketTtsSession::start() {
    std::lock_guard lock(workerMutex_);
    // An earlier thread is let go, not stopped.
    if (worker_.joinable()) worker_.detach();
    // The thread holds the session from the start, so a caller may let go of it at once (a
    // streaming synthesis keeps only the frames).
    worker_ = std::jthread([self = shared_from_this()](std::stop_token stop) { self->generateLoop(stop); });
}

// Handles the pieces strictly one after another. A requested stop ends the frames normally through
// finish(); only an exception reaches the consumer as a failure.
void PocketTtsSession::generateLoop(std::stop_token stop) {
    try {
        // Counts only pieces with something to say: "Hello.", a blank piece and "Bye." give
        // utterances 0 and 1, because the blank one skips the increment.
        int utterance = 0;
        while (auto piece = text_->receive(stop)) {
            if (stop.stop_requested()) break;
            const std::string text(UnicodeText::trimmingWhitespaceAndNewlines(*piece));
            if (text.empty()) continue;
            // min keeps the preferred chunk size from exceeding the limit, which shrinks to suit
            // the voice's position in the cache. With a limit of 20 and a preference of 30, both
            // arguments are 20.
            const auto chunks = Synth::chunkTextWithMetadata(
                text, setup_.constants->tokenizer, setup_.maxTokensPerChunk,
                std::min(setup_.maxTokensPerChunk, PocketTtsConstants::preferredTokensPerChunk),
                setup_.voiceCachePosition, setup_.language);
            const int count = static_cast<int>(chunks.size());
            pocketTtsSessionLogger().info("Session enqueued '" + text + "', " + std::to_string(count) + " chunk(s)");
            // The token is tested between chunks as well, since a chunk that was stopped returns
            // quietly like a finished one.
            for (int i = 0; i < count && !stop.stop_requested(); ++i) {
                const auto& chunk = chunks[static_cast<std::size_t>(i)];
                generateChunk(chunk.text, chunk.isMidSentence, i, count, utterance, stop);
            }
            ++utterance;
        }
        frames_->finish();
    } catch (...) {
        // The text input stays open, but nothing more is spoken.
        frames_->fail(std::current_exception());
    }
}

// Picks the path for one chunk and, without stateModels, runs it on a cache passed from model to
// model. It runs on the worker alone, so it changes setup_ without a lock.
void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                                     int utteranceIndex, std::stop_token stop) {
    auto& s = setup_;
    if (s.stateModels) {
        // Checked here too, before any engine is built, so the rule holds however the Setup was
        // filled.
        if (!s.capabilities.statefulModels || !s.capabilities.multiFunctionModels) {
            throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
        }
        generateChunkStateful(text, isMidSentence, chunkIndex, chunkCount, utteranceIndex, std::move(stop));
        return;
    }
    // These members are dereferenced below without further tests. The prefill model and its keys
    // are not listed because the slower path does without them.
    if (!s.condModel || !s.stepModel || !s.flowModel || !s.mimiModel || !s.condLayerKeys || !s.flowlmLayerKeys ||
        !s.voiceKVSnapshot) {
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    }
    const auto normalized = Synth::normalizeText(text, isMidSentence, s.language);
    const std::string label = "Session chunk " + std::to_string(chunkIndex);
    pocketTtsSessionLogger().info(label + ": '" + normalized.text + "'");
    const auto rows = Synth::embedTokens(s.constants->tokenizer.encode(normalized.text), *s.constants);
    // The chunk works on its own clone, so the snapshot in setup_ stays at the voice's position
    // for the next chunk.
    auto cache = Synth::cloneKVCacheState(*s.voiceKVSnapshot);
    // The fast prefill needs both the flag and the layer keys. Without a prefill model the step
    // model is passed in its place.
    const bool fast = s.useCondPrefill && s.condPrefillLayerKeys.has_value();
    Synth::conditionText(rows, cache, *s.condModel, *s.condLayerKeys,
                         s.condPrefillModel ? s.condPrefillModel.get() : s.condModel.get(),
                         s.condPrefillLayerKeys ? &*s.condPrefillLayerKeys : nullptr, fast);
    // Gathers references to members of setup_, so it must not outlive this call. mimiState and rng
    // are given to run separately because they belong to the session, not to the chunk.
    const PocketTtsFrameLoop loop{*s.stepModel, *s.flowModel, *s.mimiModel, *s.flowlmLayerKeys, s.mimiKeys,
                                  s.bosEmb,     s.constants->bosEmbedding, s.temperature};
    // The estimate is taken from the chunk as given, before normalization.
    loop.run(cache, Synth::estimateMaxFrames(text), normalized.framesAfterEos, label, pocketTtsSessionLogger(),
             s.mimiState, s.rng, stop, [&](int step, std::vector<float> samples) {
                 frames_->send(Synth::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
             });
}

// ---- Stateful chunks ----

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    // Built by the first stateful chunk and reused by the later ones. The worker is its only user,
    // so no lock is needed.
    if (stateEngineRef_) return *stateEngineRef_;
    if (!setup_.stateModels) {
        throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    }
    stateEngineRef_ = std::make_unique<PocketTtsStateEngine>(*setup_.stateModels, transformerLayers(setup_.language));
    return *stateEngineRef_;
}

// Worked out once, then returned by reference for every later chunk. A prepared cache comes first,
// then a voice prompt run through the model; with neither, the snapshot is that of a zeroed
// engine. Except for a prepared cache this overwrites the engine's state, so the caller must reset
// the engine afterwards.
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    if (stateVoiceSnapshotRef_) return *stateVoiceSnapshotRef_;
    if (!setup_.stateVoiceData) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const auto& voice = *setup_.stateVoiceData;
    PocketTtsStateEngine::Fp16Snapshot snapshot;
    if (voice.cacheSnapshot) {
        // A prepared voice converts without running the model.
        snapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, engine.layers());
    } else if (voice.promptLength >= 1) {
        // Only a prompt needs this constant, so a language pack without it still works with
        // prepared voices.
        const auto& bosBeforeVoice = setup_.constants->bosBeforeVoice;
        if (!bosBeforeVoice) {
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
                "(Sonwright #592 fix).");
        }
        const auto conditioning = Synth::clonedVoiceConditioning(voice, *bosBeforeVoice);
        engine.resetToZero();
        // One position more than the prompt has, for the bosBeforeVoice row built into the
        // conditioning: a prompt of 125 fills 126.
        engine.prefill(conditioning, static_cast<int>(voice.promptLength + 1));
        snapshot = engine.captureSnapshot();
    } else {
        engine.resetToZero();
        snapshot = engine.captureSnapshot();
    }
    // Stored only after everything above has succeeded; a throw leaves it empty rather than half
    // filled.
    stateVoiceSnapshotRef_ = std::move(snapshot);
    pocketTtsSessionLogger().info("Session state voice snapshot ready at position " +
                                  std::to_string(static_cast<int>(stateVoiceSnapshotRef_->position)));
    return *stateVoiceSnapshotRef_;
}

// Generates one chunk on the engine: restore the voice, prefill the text, then for each step draw
// noise, compute a latent, decode and send it, and feed the latent back as the next input.
void PocketTtsSession::generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex,
                                             int chunkCount, int utteranceIndex, std::stop_token stop) {
    auto& s = setup_;
    if (!s.mimiModel || !s.constants) {
        throw PocketTTSError::processingFailed("PocketTTS state session missing the Mimi decoder or constants");
    }
    auto& engine = stateEngine();
    // Must precede the reset below, since working out the snapshot for the first time may run the
    // engine itself.
    const auto& voice = stateVoiceFp16Snapshot(engine);
    const auto normalized = Synth::normalizeText(text, isMidSentence, s.language);
    const std::string label = "Session chunk " + std::to_string(chunkIndex) + " (state)";
    pocketTtsSessionLogger().info(label + ": '" + normalized.text + "'");
    const auto rows = Synth::embedTokens(s.constants->tokenizer.encode(normalized.text), *s.constants);

    // Drops whatever the previous chunk left in the engine. The text is then prefilled behind the
    // voice, one position per token row.
    engine.reset(voice);
    engine.prefill(Synth::flattenTextRows(rows), static_cast<int>(rows.size()));
    // The engine keeps its position a whole number within the cache.
    const int position = static_cast<int>(engine.position());
    pocketTtsSessionLogger().info("State KV prefilled to position " + std::to_string(position));

    // The estimate is taken from the chunk as given, before normalization.
    const int budget = PocketTtsFrameLoop::frameBudget(position, Synth::estimateMaxFrames(text));
    // Example: with 3 frames after the end and 2 extra, the offset is 5. An end detected at step
    // 40 still sends steps 40 to 44; step 45 is computed and dropped.
    const int stopOffset = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    // The first step has no earlier latent, so the constant stands in. resize brings it to the
    // model's width, padding with zeros or cutting as needed.
    std::vector<float> input = s.constants->bosEmbedding;
    input.resize(PocketTtsConstants::latentDim);
    // Scaling a standard normal value by the square root gives it a variance equal to the
    // temperature: 0.25 scales by 0.5. At 0 the noise is all zero, though the generator still
    // advances.
    const float scale = std::sqrt(s.temperature);
    std::vector<float> noise(PocketTtsConstants::latentDim);
    std::optional<int> eosStep;
    for (int step = 0; step < budget; ++step) {
        // A stopped chunk leaves without the exhaustion check, since ending early was asked for.
        if (stop.stop_requested()) return;
        // Drawn on the session's generator before the engine runs: it advances for every step
        // that reaches the engine, the last one whose latent is dropped too.
        for (auto& value : noise) value = scale * randomStandardNormal(s.rng);
        auto frame = engine.generateFrame(input, noise);
        // Strictly above the threshold; NaN never compares greater.
        if (!eosStep && frame.eosLogit > PocketTtsConstants::eosThreshold) {
            // Set once; later steps above the threshold do not move the stopping point.
            eosStep = step;
            pocketTtsSessionLogger().info(label + " EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + stopOffset) break;
        // mimiState is not reset between chunks, so the decoder carries on where the last chunk
        // ended.
        auto samples = Synth::runMimiDecoder(frame.latent, s.mimiState, *s.mimiModel, s.mimiKeys);
        frames_->send(Synth::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        // Moved only after the decoder has read the latent; swapping the two steps would decode an
        // emptied vector.
        input = std::move(frame.latent);
    }
    if (stop.stop_requested()) return;
    // Reached both after the break and when the budget runs out; eosStep is empty if no end was
    // seen.
    PocketTtsFrameLoop::checkExhaustion(position, budget, eosStep, stopOffset);
}

// ---- Session creation ----

std::shared_ptr<PocketTtsSession> Synth::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                     std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    // The voice is prefilled here, on the caller's thread, so a bad voice or missing model throws
    // from this call and not through the frames. The one prefill then serves every chunk.
    PocketTtsModelStore* store = boundModelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
    }

    PocketTtsSession::Setup setup;
    // The store's members in a fixed order, so the first missing one names itself.
    setup.constants = store->constants();
    setup.condModel = store->condStep();
    setup.stepModel = store->flowlmStep();
    setup.flowModel = store->flowDecoder();
    setup.mimiModel = store->mimiDecoder();
    setup.condLayerKeys = store->condStepLayerKeys();
    setup.condPrefillLayerKeys = store->condPrefillLayerKeysIfLoaded();
    // True only if the store has the prefill model and its keys are loaded; otherwise the step
    // model fills the slot below and conditioning takes the slower path.
    setup.useCondPrefill = store->hasCondPrefill() && setup.condPrefillLayerKeys.has_value();
    setup.condPrefillModel = setup.useCondPrefill ? store->condPrefill() : setup.condModel;
    setup.flowlmLayerKeys = store->flowlmStepLayerKeys();
    setup.mimiKeys = store->mimiDecoderKeys();
    const auto languageRoot = store->repoDir();

    // Needs the decoder keys, so it follows their assignment.
    setup.mimiState = loadMimiInitialState(languageRoot, setup.mimiKeys);
    setup.bosEmb = createBosEmbedding(setup.constants->bosEmbedding);
    setup.rng = SeededRNG(resolvedSeed(seed));
    setup.voiceKVSnapshot = prefillVoice(voiceData, setup.constants->bosBeforeVoice, *setup.condModel,
                                         *setup.condLayerKeys, setup.condPrefillModel.get(),
                                         setup.condPrefillLayerKeys ? &*setup.condPrefillLayerKeys : nullptr,
                                         setup.useCondPrefill);

    // Read as the session's chunks will be, so a faulty counter ends creation here.
    const int position = kvCachePosition(*setup.voiceKVSnapshot);
    synthesizerLogger().info("Session voice prefill at position " + std::to_string(position));
    setup.voiceCachePosition = position;
    // The voice already occupies part of the cache, so the chunk limit is derived from the
    // position just read.
    setup.maxTokensPerChunk = effectiveMaxTokensPerChunk(PocketTtsConstants::maxTokensPerChunk, position);
    setup.temperature = temperature;
    setup.language = language;

    auto session = PocketTtsSession::make(std::move(setup));
    // Comes last, because the worker reads the whole Setup from its first chunk on.
    session->start();
    return session;
}

// Unlike makeSession, it only stores the voice data; the snapshot is worked out on the worker at
// the first chunk, so a faulty voice surfaces through the frames.
std::shared_ptr<PocketTtsSession> Synth::makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                          std::optional<std::uint64_t> seed,
                                                          PocketTtsLanguage language, int maxTokensPerChunk) {
    PocketTtsModelStore* store = boundModelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    // Tested before the pipeline is requested, so an unsupported system fails with this message
    // first.
    const auto capabilities = store->capabilities();
    if (!capabilities.statefulModels || !capabilities.multiFunctionModels) {
        throw PocketTTSError::processingFailed(
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    }
    auto pipeline = store->statePipeline();

    PocketTtsSession::Setup setup;
    // This and the next line read the pipeline's keys and constants, so they must stay ahead of
    // the moves below.
    setup.mimiState = loadMimiInitialState(pipeline.languageRoot, pipeline.mimiKeys);
    setup.bosEmb = createBosEmbedding(pipeline.constants->bosEmbedding);
    setup.rng = SeededRNG(resolvedSeed(seed));
    setup.constants = std::move(pipeline.constants);
    setup.mimiModel = std::move(pipeline.mimiDecoder);
    setup.mimiKeys = std::move(pipeline.mimiKeys);
    setup.useCondPrefill = false;
    setup.temperature = temperature;
    setup.language = language;
    // No cache has been filled yet, so the position comes from the voice data instead of a
    // snapshot.
    setup.voiceCachePosition = voiceCachePosition(voiceData);
    setup.maxTokensPerChunk = effectiveMaxTokensPerChunk(maxTokensPerChunk, setup.voiceCachePosition);
    // Its presence is what sends generateChunk down the stateful path; the step models of the
    // other path stay unset.
    setup.stateModels = std::move(pipeline.stateModels);
    setup.stateVoiceData = voiceData;
    setup.capabilities = capabilities;

    auto session = PocketTtsSession::make(std::move(setup));
    session->start();
    return session;
}

}  // namespace sonwright
