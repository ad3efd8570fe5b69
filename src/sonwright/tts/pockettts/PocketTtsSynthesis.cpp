// Flow decoding, the frame generator and its stream, and the batch and streaming entry points.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioWAV.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsFrameStream.hpp"
#include "sonwright/tts/pockettts/PocketTtsModelStore.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "sonwright/tts/pockettts/PocketTtsStreamingGenerator.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/shared/AudioPostProcessor.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Synth = PocketTtsSynthesizer;

namespace {

// The logger is built on first use, and C++ makes that initialization thread-safe. This matters
// because both callers and the worker threads of `makeStream` log through it.
const AppLogger& pocketTtsSynthesisLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// One binding per thread, not owned: the store must outlive its `ModelStoreBinding`. A worker
// started by `makeStream` begins with null here, so all that `generate` needs has to be inside the
// generator beforehand.
thread_local PocketTtsModelStore* boundStore = nullptr;

// A new float32 [1, dim] array with the first `dim` float32 values of `source`'s storage.
std::shared_ptr<MLMultiArray> reshapeToFlat(const MLMultiArray& source, std::int64_t dim, const char* what) {
    // Only the element type and the storage size are checked, not the shape, so [1, 1, 1024]
    // passes as well as [1, 1024]. Without the size check the `memcpy` below could read past the
    // source's end.
    if (source.dataType() != MLMultiArrayDataType::float32 || source.storageCount() < dim) {
        throw PocketTTSError::processingFailed(std::string(what) + " must hold at least " + std::to_string(dim) +
                                               " float32 values, got " + std::to_string(source.storageCount()) +
                                               (source.dataType() == MLMultiArrayDataType::float32 ? "" : " of another type"));
    }
    auto flat = MLMultiArray::make({1, dim}, MLMultiArrayDataType::float32);
    std::memcpy(flat->dataAs<float>(), source.dataAs<float>(), static_cast<std::size_t>(dim) * sizeof(float));
    return flat;
}

// Fixed notation for log lines: 1.5 becomes "1.50", where `std::to_string` would give six
// decimals. `snprintf` cuts a text that would overrun the buffer.
std::string twoDecimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Turns a missing binding into an error at the entry points, on the caller's thread, before a
// worker exists.
PocketTtsModelStore& requireStore() {
    if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *boundStore;
}

}  // namespace

// ---- Store binding ----

Synth::ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) : previous_(boundStore) { boundStore = &store; }
// Puts back the binding found at construction, so nested bindings unwind like a stack, also during
// an exception. It must run on the constructing thread, since `boundStore` is thread-local.
Synth::ModelStoreBinding::~ModelStoreBinding() { boundStore = previous_; }
PocketTtsModelStore* Synth::boundModelStore() { return boundStore; }

// ---- Flow decoding ----

std::vector<float> Synth::flowDecode(const MLMultiArray& transformerOut, float temperature, const coreml::MLModel& model,
                                     SeededRNG& rng) {
    constexpr int latentDim = PocketTtsConstants::latentDim;
    // The noise is drawn first: the generator advances even when the call then fails.
    auto noise = MLMultiArray::make({1, latentDim}, MLMultiArrayDataType::float32);
    // Scaling by the square root makes the noise variance equal to the temperature: 0.7 gives a
    // factor of about 0.837. At 0 the noise is all zeros, yet 32 values are still drawn, so the
    // generator moves on equally. A negative temperature would give NaN.
    const float scale = std::sqrt(temperature);
    float* noiseValues = noise->dataAs<float>();
    for (int i = 0; i < latentDim; ++i) noiseValues[i] = scale * randomStandardNormal(rng);

    const coreml::MLDictionaryFeatureProvider inputs(
        {{"transformer_out",
          coreml::MLFeatureValue(reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim,
                                               "Flow language model transformer output"))},
         {"latent_init", coreml::MLFeatureValue(noise)}});
    const auto outputs = model.prediction(inputs);
    auto latent = outputs->multiArray("latent_final");
    // The test is whether the feature is absent, not whether `latent` is null: an existing
    // "latent_final" is never replaced by another output.
    if (!outputs->featureValue("latent_final")) {
        const auto names = outputs->featureNames();
        if (!names.empty()) latent = outputs->multiArray(*names.begin());
    }
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    const auto flat = reshapeToFlat(*latent, latentDim, "Fused flow decoder latent");
    const float* values = flat->dataAs<float>();
    return {values, values + latentDim};
}

// ---- Frame generation ----

void PocketTtsFrameLoop::run(Synth::KVCacheState& cache, int estimate, int framesAfterEos, std::string_view eosLabel,
                             const AppLogger& log, Synth::MimiState& mimiState, SeededRNG& rng, std::stop_token stop,
                             const std::function<void(int, std::vector<float>)>& emit) const {
    // Read once, before the steps advance the cache. The budget and the later exhaustion check
    // both need the position where conditioning ended, not the current one.
    const int position = Synth::kvCachePosition(cache);
    const int budget = frameBudget(position, estimate);
    // The split layout starts from the begin-of-sequence embedding as if it were a latent. The
    // single-tensor layout starts from NaNs and receives the embedding separately through
    // `bosEmb`.
    auto sequence = flowlmLayerKeys.vCacheKeys ? Synth::createSequenceFromLatent(bosEmbedding) : Synth::createNaNSequence();
    const int stopOffset = framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<int> eosStep;
    for (int step = 0; step < budget; ++step) {
        if (stop.stop_requested()) return;
        const auto output = Synth::runFlowLMStep(sequence, bosEmb, cache, stepModel, flowlmLayerKeys);
        // Strictly above the threshold; NaN never compares greater.
        if (!eosStep && output.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            log.info(std::string(eosLabel) + " EOS at step " + std::to_string(step));
        }
        // With `framesAfterEos` 1 the offset is 3. If the end of speech shows at step 10, steps
        // 10, 11 and 12 still give audio and step 13 breaks here after its flow step, so the chunk
        // has 13 frames, 0 to 12.
        if (eosStep && step >= *eosStep + stopOffset) break;
        // `flowDecode` draws noise before its model runs, so it works on a copy that is stored
        // back only on success. If it throws, `rng` stays at the last decoded frame.
        SeededRNG advanced = rng;
        const auto latent = Synth::flowDecode(*output.transformerOut, temperature, flowModel, advanced);
        rng = advanced;
        emit(step, Synth::runMimiDecoder(latent, mimiState, mimiModel, mimiKeys));
        // The latent just spoken is the next step's input, so the steps depend on one another and
        // cannot be reordered or run in parallel.
        sequence = Synth::createSequenceFromLatent(latent);
    }
    // A stop that arrives during the last step must not be reported as an exhausted cache.
    if (stop.stop_requested()) return;
    checkExhaustion(position, budget, eosStep, stopOffset);
}

int PocketTtsFrameLoop::frameBudget(int position, int estimate) {
    // The inner maximum keeps a position beyond the capacity from giving a negative budget.
    // Conditioning that ends at 480 with an estimate of 62 gives min(32, 62) = 32 frames.
    return std::min(std::max(0, PocketTtsConstants::kvCacheMaxLen - position), estimate);
}

void PocketTtsFrameLoop::checkExhaustion(int position, int budget, std::optional<int> eosStep, int stopOffset) {
    const int capacity = PocketTtsConstants::kvCacheMaxLen;
    const int usable = std::max(0, capacity - position);
    // A budget equal to the room means the cache was the limit, also when the estimate happens to
    // be the same number; a smaller estimate ends the chunk without an error. With position 500
    // the room is 12: at offset 3 an end of speech at step 9 needs 12 frames and fits, though the
    // loop never reached its break, while step 10 needs 13 and throws.
    if (budget == usable && (!eosStep || usable < *eosStep + stopOffset)) {
        throw PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
            "position " + std::to_string(position) + ", capacity " + std::to_string(capacity));
    }
}

void PocketTtsStreamingGenerator::generate(platform::Channel<Synth::AudioFrame>& frames, std::stop_token stop) {
    // An exception leaving a thread's function would end the process, so whatever is thrown goes
    // into the channel for the consumer instead.
    try {
        // The loop holds references to this generator's members, so it must not outlive the
        // generator or see them replaced while it runs.
        const PocketTtsFrameLoop loop{*stepModel, *flowModel, *mimiModel, flowlmLayerKeys, mimiKeys,
                                      bosEmb,     constants->bosEmbedding, temperature};
        for (int i = 0; i < static_cast<int>(chunks.size()); ++i) {
            if (stop.stop_requested()) break;
            const auto& chunk = chunks[static_cast<std::size_t>(i)];
            // The normalized text is used for both the tokens and the frame estimate. Its
            // `framesAfterEos` also depends on the chunk, so it is computed per chunk.
            const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, language);
            const std::string label = "Stream chunk " + std::to_string(i + 1);
            pocketTtsSynthesisLogger().info(label + "/" + std::to_string(chunkCount) + ": '" + normalized.text + "'");
            const auto embeddings = Synth::embedTokens(constants->tokenizer.encode(normalized.text), *constants);
            // Each chunk gets a new cache, so earlier chunks take no room from it; the voice is
            // conditioned again every time.
            auto cache = Synth::prefillKVCache(*voiceData, embeddings, constants->bosBeforeVoice, *condModel,
                                               condLayerKeys, condPrefillModel.get(),
                                               condPrefillLayerKeys ? &*condPrefillLayerKeys : nullptr, useCondPrefill);
            loop.run(cache, Synth::estimateMaxFrames(normalized.text), normalized.framesAfterEos, label,
                     pocketTtsSynthesisLogger(), mimiState, rng, stop, [&](int step, std::vector<float> samples) {
                         // `step` restarts at 0 in each chunk and `i` counts from 0, while the log
                         // label counts from 1.
                         frames.send(Synth::AudioFrame{std::move(samples), step, i, chunkCount, std::nullopt});
                     });
        }
        frames.finish();
    } catch (...) {
        frames.fail(std::current_exception());
    }
}

PocketTtsFrameStream Synth::makeStream(PocketTtsStreamingGenerator generator) {
    auto channel = std::make_shared<PocketTtsFrameStream::Channel>();
    // The generator moves into the thread's closure and lives as long as the run needs it. The
    // channel is shared with the stream, and the worker holds no reference to the stream itself.
    auto worker = std::make_shared<std::jthread>(
        [channel, generator = std::move(generator)](std::stop_token stop) mutable { generator.generate(*channel, stop); });
    return PocketTtsFrameStream(channel, [worker] {
        // The stop is cooperative: a running prediction finishes first, and `prefillKVCache` gets
        // no token, so closing may wait for a whole prefill or the current frame.
        worker->request_stop();
        // A thread never joins itself: should the last reference go on the worker, it ends on its own.
        if (worker->get_id() == std::this_thread::get_id()) {
            worker->detach();
        } else if (worker->joinable()) {
            worker->join();
        }
    });
}

// ---- Frame stream ----

PocketTtsFrameStream::PocketTtsFrameStream(std::shared_ptr<Channel> channel, std::function<void()> onClose)
    : channel_(std::move(channel)), onClose_(std::move(onClose)) {}

// `std::exchange` empties the source's callback for certain, which a plain move of a
// `std::function` does not promise. Otherwise the source's destructor could stop the stream just
// handed over. A moved-from stream has no channel, so `next` must not be called on it.
PocketTtsFrameStream::PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept
    : channel_(std::move(other.channel_)), onClose_(std::exchange(other.onClose_, nullptr)) {}

PocketTtsFrameStream& PocketTtsFrameStream::operator=(PocketTtsFrameStream&& other) noexcept {
    // Without this test a self-assignment would close the stream it is meant to keep.
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        onClose_ = std::exchange(other.onClose_, nullptr);
    }
    return *this;
}

PocketTtsFrameStream::~PocketTtsFrameStream() { close(); }

std::optional<PocketTtsFrameStream::Frame> PocketTtsFrameStream::next() { return channel_->receive(); }

std::optional<PocketTtsFrameStream::Frame> PocketTtsFrameStream::next(std::stop_token stop) {
    return channel_->receive(std::move(stop));
}

void PocketTtsFrameStream::close() {
    // The callback is taken out before it runs, so a second `close`, or the destructor after an
    // explicit one, does nothing.
    if (auto onClose = std::exchange(onClose_, nullptr)) onClose();
}

// ---- Entry points ----

PocketTtsFrameStream Synth::synthesizeStreaming(std::string_view text, std::string_view voice, float temperature,
                                                std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                                PocketTtsLanguage language) {
    // This pointer keeps the voice alive for the call; the overload below makes its own copy for
    // the worker.
    const auto voiceData = requireStore().voiceData(voice);
    return synthesizeStreaming(text, *voiceData, temperature, seed, maxTokensPerChunk, language);
}

PocketTtsFrameStream Synth::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                float temperature, std::optional<std::uint64_t> seed,
                                                int maxTokensPerChunk, PocketTtsLanguage language) {
    PocketTtsModelStore& store = requireStore();
    pocketTtsSynthesisLogger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    const int position = voiceCachePosition(voiceData);
    // Throws for a voice that leaves too little room, before a model is fetched. A request of 512
    // with the voice ending at 126 becomes min(512, 511 − 126) = 385.
    const int budget = effectiveMaxTokensPerChunk(maxTokensPerChunk, position);
    // This branch returns before any chunking here; the lowered budget travels with the session
    // instead.
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        // The stateful placement speaks the whole text as one piece of a session.
        const auto session = makeStateSession(voiceData, temperature, seed, language, budget);
        auto frames = session->frames();
        session->enqueue(std::string(text));
        session->finish();
        return frames;
    }

    PocketTtsStreamingGenerator generator;
    generator.constants = store.constants();
    // The preferred size is capped by the budget: a voice ending at 480 leaves 31 tokens, whatever
    // the preference. The constants must be set first, as the tokenizer comes from them.
    generator.chunks = chunkTextWithMetadata(text, generator.constants->tokenizer, budget,
                                             std::min(budget, PocketTtsConstants::preferredTokensPerChunk), position,
                                             language);
    // The store's members in a fixed order, so the first missing one names itself.
    generator.condModel = store.condStep();
    generator.stepModel = store.flowlmStep();
    generator.flowModel = store.flowDecoder();
    generator.mimiModel = store.mimiDecoder();
    generator.condLayerKeys = store.condStepLayerKeys();
    generator.condPrefillLayerKeys = store.condPrefillLayerKeysIfLoaded();
    // Fast prefill needs both the model and its layer keys. With either missing, the prefill model
    // falls back to `condModel`, so the pointer `generate` passes on is still set, and the flag
    // selects single steps.
    generator.useCondPrefill = store.hasCondPrefill() && generator.condPrefillLayerKeys.has_value();
    generator.condPrefillModel = generator.useCondPrefill ? store.condPrefill() : generator.condModel;
    generator.flowlmLayerKeys = store.flowlmStepLayerKeys();
    generator.mimiKeys = store.mimiDecoderKeys();
    const auto languageRoot = store.repoDir();

    // Must follow the assignment of `mimiKeys`, whose shapes decide which state arrays are made.
    generator.mimiState = loadMimiInitialState(languageRoot, generator.mimiKeys);
    generator.bosEmb = createBosEmbedding(generator.constants->bosEmbedding);
    // One noise generator serves all chunks, so a later chunk's noise depends on how many frames
    // the earlier ones decoded, not on the seed alone.
    generator.rng = SeededRNG(resolvedSeed(seed));
    // A copy, because the caller's reference may be gone while the worker is still prefilling
    // later chunks.
    generator.voiceData = std::make_shared<const PocketTtsVoiceData>(voiceData);
    generator.chunkCount = static_cast<int>(generator.chunks.size());
    generator.temperature = temperature;
    generator.language = language;
    return makeStream(std::move(generator));
}

Synth::SynthesisResult Synth::synthesize(std::string_view text, std::string_view voice, float temperature,
                                         std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                         PocketTtsLanguage language, std::stop_token stop) {
    const auto voiceData = requireStore().voiceData(voice);
    return synthesize(text, *voiceData, temperature, seed, deEss, maxTokensPerChunk, language, std::move(stop));
}

Synth::SynthesisResult Synth::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                         PocketTtsLanguage language, std::stop_token stop) {
    // Called only for its check, so a missing store fails before the log line below.
    requireStore();
    pocketTtsSynthesisLogger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    SynthesisResult result;
    {
        // The inner scope closes the stream, and so waits for the generation to end, before the
        // elapsed time is read. That time also includes the setup.
        auto frames = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
        // A stop ends the wait as the stream's end would; the stream then stops generation.
        while (auto frame = frames.next(stop)) {
            result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
            ++result.frameCount;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pocketTtsSynthesisLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                                    twoDecimals(elapsed) + "s");
    // Works on the samples in place and before encoding, so the returned samples and the WAV data
    // both carry the clean-up.
    if (deEss) {
        AudioPostProcessor::applyTtsPostProcessing(result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate),
                                                   -3.0F, false);
    }
    result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
    // The cast avoids integer division: 25 frames of 1920 samples are 48000 samples, which at 24
    // kHz is "2.00s".
    pocketTtsSynthesisLogger().info(
        "Audio duration: " +
        twoDecimals(static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate) + "s");
    return result;
}

}  // namespace sonwright
