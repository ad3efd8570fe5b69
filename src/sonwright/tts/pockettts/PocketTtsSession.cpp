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
#include "sonwright/tts/pockettts/PocketTtsStreamingGenerator.hpp"

namespace sonwright {

using Synth = PocketTtsSynthesizer;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

}  // namespace

PocketTtsSession::PocketTtsSession(Setup setup) : setup_(std::move(setup)) {}

std::shared_ptr<PocketTtsSession> PocketTtsSession::make(Setup setup) {
    return std::shared_ptr<PocketTtsSession>(new PocketTtsSession(std::move(setup)));
}

PocketTtsSession::~PocketTtsSession() {
    worker_.request_stop();
    text_->finish();
    // The background thread may hold the last reference: it never joins itself.
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) worker_.detach();
}

PocketTtsFrameStream PocketTtsSession::frames() {
    // The consumer's thread is never the generation thread, so cancelling there may wait.
    return PocketTtsFrameStream(frames_, [weak = weak_from_this()] {
        if (const auto session = weak.lock()) session->cancel();
    });
}

void PocketTtsSession::enqueue(std::string text) { text_->send(std::move(text)); }

void PocketTtsSession::finish() { text_->finish(); }

void PocketTtsSession::cancel() {
    std::lock_guard lock(workerMutex_);
    worker_.request_stop();
    text_->finish();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void PocketTtsSession::start() {
    std::lock_guard lock(workerMutex_);
    // An earlier thread is let go, not stopped.
    if (worker_.joinable()) worker_.detach();
    worker_ = std::jthread([weak = weak_from_this()](std::stop_token stop) {
        const auto self = weak.lock();
        if (self) self->generateLoop(stop);
    });
}

void PocketTtsSession::generateLoop(std::stop_token stop) {
    try {
        int utterance = 0;
        while (auto piece = text_->receive(stop)) {
            if (stop.stop_requested()) break;
            const std::string text(UnicodeText::trimmingWhitespaceAndNewlines(*piece));
            if (text.empty()) continue;
            const auto chunks = Synth::chunkTextWithMetadata(
                text, setup_.constants->tokenizer, setup_.maxTokensPerChunk,
                std::min(setup_.maxTokensPerChunk, PocketTtsConstants::preferredTokensPerChunk),
                setup_.voiceCachePosition, setup_.language);
            const int count = static_cast<int>(chunks.size());
            logger().info("Session enqueued '" + text + "', " + std::to_string(count) + " chunk(s)");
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

void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                                     int utteranceIndex, std::stop_token stop) {
    auto& s = setup_;
    if (!s.condModel || !s.stepModel || !s.flowModel || !s.mimiModel || !s.condLayerKeys || !s.flowlmLayerKeys ||
        !s.voiceKVSnapshot) {
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    }
    const auto normalized = Synth::normalizeText(text, isMidSentence, s.language);
    const std::string label = "Session chunk " + std::to_string(chunkIndex);
    logger().info(label + ": '" + normalized.text + "'");
    const auto rows = Synth::embedTokens(s.constants->tokenizer.encode(normalized.text), *s.constants);
    auto cache = Synth::cloneKVCacheState(*s.voiceKVSnapshot);
    const bool fast = s.useCondPrefill && s.condPrefillLayerKeys.has_value();
    Synth::conditionText(rows, cache, *s.condModel, *s.condLayerKeys,
                         s.condPrefillModel ? s.condPrefillModel.get() : s.condModel.get(),
                         s.condPrefillLayerKeys ? &*s.condPrefillLayerKeys : nullptr, fast);
    const PocketTtsFrameLoop loop{*s.stepModel, *s.flowModel, *s.mimiModel, *s.flowlmLayerKeys, s.mimiKeys,
                                  s.bosEmb,     s.constants->bosEmbedding, s.temperature};
    // The estimate is taken from the chunk as given, before normalization.
    loop.run(cache, Synth::estimateMaxFrames(text), normalized.framesAfterEos, label, logger(), s.mimiState, s.rng, stop,
             [&](int step, std::vector<float> samples) {
                 frames_->send(Synth::AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
             });
}

// ---- Session creation ----

std::shared_ptr<PocketTtsSession> Synth::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                     std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    PocketTtsModelStore* store = boundModelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");

    PocketTtsSession::Setup setup;
    // The store's members in a fixed order, so the first missing one names itself.
    setup.constants = store->constants();
    setup.condModel = store->condStep();
    setup.stepModel = store->flowlmStep();
    setup.flowModel = store->flowDecoder();
    setup.mimiModel = store->mimiDecoder();
    setup.condLayerKeys = store->condStepLayerKeys();
    setup.condPrefillLayerKeys = store->condPrefillLayerKeysIfLoaded();
    setup.useCondPrefill = store->hasCondPrefill() && setup.condPrefillLayerKeys.has_value();
    setup.condPrefillModel = setup.useCondPrefill ? store->condPrefill() : setup.condModel;
    setup.flowlmLayerKeys = store->flowlmStepLayerKeys();
    setup.mimiKeys = store->mimiDecoderKeys();
    const auto languageRoot = store->repoDir();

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
    setup.maxTokensPerChunk = effectiveMaxTokensPerChunk(PocketTtsConstants::maxTokensPerChunk, position);
    setup.temperature = temperature;
    setup.language = language;

    auto session = PocketTtsSession::make(std::move(setup));
    session->start();
    return session;
}

}  // namespace sonwright
