// One chunk of the multilingual recogniser from samples to tokens: the level gate, the mel
// front end led by the previous chunk's last mel frames, the cache-aware encoder (cache tensors
// in and out, or a stateful encoder that keeps them), the decoding of the chunk's frames and the
// chunk's end. While the chunk decodes, the following chunk, when the caller already holds it,
// runs its mel front end and encoder on a thread of its own from values captured at its start
// (its own mel extractor, default prediction options, the caches this chunk left); the chunk's
// end takes its result over, so that the next call finds its encoder output ready.

#include <chrono>
#include <stop_token>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "platform/Environment.hpp"
#include "platform/TaskGroup.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

namespace {

constexpr std::int64_t samplesPerEncoderFrame = 1'280;

std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint64_t nanosSince(std::uint64_t start) { return nowNanos() - start; }

Array int32Value(std::int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = value;
    return array;
}

// "encoded" must be [1, encoderDim, T]: its third dimension is the chunk's frame count.
void requireEncoded(const MLMultiArray& encoded) {
    if (encoded.rank() < 3) {
        throw ASRError::processingFailed("Encoder output encoded must be [1, encoderDim, T], not " +
                                         encoded.description());
    }
}

// Low chunks are skipped by the gate and never prepared ahead.
bool isLow(std::span<const float> samples, float threshold) {
    return samples.empty() || nemotronRootMeanSquare(samples) < threshold;
}

// The speculative path stays on unless the switch is "0", "false" or "no" in any case.
bool speculativeSwitchedOn() {
    const auto value = platform::Environment::get("SONWRIGHT_ENABLE_SMART_SPECULATIVE");
    if (!value) return true;
    const std::string lowered = UnicodeText::lowercased(*value);
    return lowered != "0" && lowered != "false" && lowered != "no";
}

// Everything the next chunk's preparation reads, captured when it starts: it touches no field
// of the recogniser while it runs.
struct PrefetchInputs {
    std::span<const float> samples;  // the caller's, alive until the chunk call returns
    std::shared_ptr<const coreml::MLModel> encoder;
    NemotronMelExtractor melExtractor;
    Array cacheChannel, cacheTime, cacheLen, melCache;
    std::int32_t promptId = 0;
    std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    float gateThreshold = 0;
};

std::optional<EncoderPrefetchResult> prefetchEncoder(const PrefetchInputs& in, const std::stop_token& stop) {
    if (in.gateThreshold > 0 && isLow(in.samples, in.gateThreshold)) return std::nullopt;
    if (stop.stop_requested()) return std::nullopt;
    const auto mel = in.melExtractor.melSpectrogram(in.samples);
    const auto input = StreamingNemotronMultilingualAsrManager::prependMelCachePure(
        in.melCache.get(), *mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache);
    const coreml::MLDictionaryFeatureProvider inputs{{"mel", input},
                                                     {"mel_length", int32Value(static_cast<std::int32_t>(in.totalMelFrames))},
                                                     {"cache_channel", in.cacheChannel},
                                                     {"cache_time", in.cacheTime},
                                                     {"cache_len", in.cacheLen},
                                                     {"prompt_id", int32Value(in.promptId)}};
    if (stop.stop_requested()) return std::nullopt;
    // Default options: the recogniser's own encoder options carry output buffers that its
    // encoder runs write into.
    const auto outputs = in.encoder->prediction(inputs);
    EncoderPrefetchResult result;
    result.encoded = outputs->multiArray("encoded");
    result.encoderProj = outputs->multiArray("encoder_proj");
    result.cacheChannel = outputs->multiArray("cache_channel_out");
    result.cacheTime = outputs->multiArray("cache_time_out");
    result.cacheLen = outputs->multiArray("cache_len_out");
    if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
    requireEncoded(*result.encoded);
    result.newMelCache =
        StreamingNemotronMultilingualAsrManager::extractMelCachePure(*mel, in.melFeatures, in.preEncodeCache);
    return result;
}

}  // namespace

float nemotronRootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    constexpr std::size_t lanes = 8;
    float sums[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= samples.size(); i += lanes) {
        for (std::size_t lane = 0; lane < lanes; ++lane) sums[lane] += samples[i + lane] * samples[i + lane];
    }
    float total = 0;
    for (; i < samples.size(); ++i) total += samples[i] * samples[i];
    for (const float sum : sums) total += sum;
    return std::sqrt(total / static_cast<float>(samples.size()));
}

void StreamingNemotronMultilingualAsrManager::runEncoderLocked(std::span<const float> samples,
                                                              std::uint64_t startNanos, Array& encoded,
                                                              Array& encoderProj) {
    Fields& f = *fields_;
    auto& stream = f.stream;
    const auto mel = f.models.melExtractor->melSpectrogram(samples);
    f.statistics.prepNanos += nanosSince(startNanos);

    const std::uint64_t encoderStart = nowNanos();
    coreml::MLDictionaryFeatureProvider::Dictionary inputs{
        {"mel", prependMelCachePure(stream.melCache.get(), *mel, f.config.totalMelFrames, f.config.melFeatures,
                                    f.config.preEncodeCache)},
        {"mel_length", int32Value(static_cast<std::int32_t>(f.config.totalMelFrames))},
        {"cache_len", stream.cacheLen},
        {"prompt_id", int32Value(f.currentPromptId)}};
    const bool stateful = stream.encoderState != nullptr;
    if (!stateful) {
        inputs.emplace("cache_channel", stream.cacheChannel);
        inputs.emplace("cache_time", stream.cacheTime);
    }
    const coreml::MLDictionaryFeatureProvider provider(std::move(inputs));
    const coreml::MLPredictionOptions options = f.models.encoderPredictionOptions.value_or(coreml::MLPredictionOptions{});
    const auto outputs = stateful ? f.models.encoder->prediction(provider, *stream.encoderState, options)
                                  : f.models.encoder->prediction(provider, options);

    // A stateful encoder keeps its channel and time caches inside its state.
    if (!stateful) {
        if (auto channel = outputs->multiArray("cache_channel_out")) stream.cacheChannel = std::move(channel);
        if (auto time = outputs->multiArray("cache_time_out")) stream.cacheTime = std::move(time);
    }
    if (auto length = outputs->multiArray("cache_len_out")) stream.cacheLen = std::move(length);
    encoded = outputs->multiArray("encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    requireEncoded(*encoded);
    encoderProj = outputs->multiArray("encoder_proj");
    f.statistics.encNanos += nanosSince(encoderStart);
    // The chunk's own last frames, not those of the input the cache led.
    stream.melCache = extractMelCachePure(*mel, f.config.melFeatures, f.config.preEncodeCache);
}

std::exception_ptr StreamingNemotronMultilingualAsrManager::processChunkLocked(
    std::span<const float> samples, std::optional<std::span<const float>> nextChunkSamples) {
    Fields& f = *fields_;
    auto& m = f.models;
    auto& stream = f.stream;
    if (!m.melExtractor || !m.encoder || !stream.cacheChannel || !stream.cacheTime || !stream.cacheLen ||
        !stream.hState || !stream.cState || !m.tokenizer) {
        throw ASRError::notInitialized();
    }
    const auto tokenizer = m.tokenizer;
    auto state = NemotronDecodeWorkingState::from(stream);
    ++f.statistics.chunkCount;

    if (f.vadRmsThreshold > 0) {
        if (!isLow(samples, f.vadRmsThreshold)) {
            f.vadConsecutiveLowChunks = 0;
        } else if (++f.vadConsecutiveLowChunks >= f.vadHangoverChunks) {
            // Silence costs no model time; the clock still moves on, so that later tokens keep
            // their stream times.
            ++f.statistics.vadSkipCount;
            f.absoluteFrameBase += static_cast<std::int64_t>(samples.size()) / samplesPerEncoderFrame;
            return nullptr;
        }
    }

    const std::uint64_t start = nowNanos();
    Array encoded, encoderProj;
    if (stream.prefetchedEncoded) {
        // The previous call ran this chunk's encoder and already advanced the caches for it.
        encoded = std::move(stream.prefetchedEncoded);
        encoderProj = std::move(stream.prefetchedEncoderProj);
        stream.prefetchedEncoded = stream.prefetchedEncoderProj = nullptr;
        f.statistics.prepNanos += nanosSince(start);
    } else {
        runEncoderLocked(samples, start, encoded, encoderProj);
    }

    // The next chunk's preparation, only when there is something it can do.
    platform::TaskGroup<std::optional<EncoderPrefetchResult>> prefetch;
    if (nextChunkSamples && !stream.encoderState && m.prefetchMelExtractor &&
        !platform::Environment::get("SONWRIGHT_DISABLE_TRIPLE_STAGE")) {
        prefetch.add([inputs = PrefetchInputs{*nextChunkSamples, m.encoder, *m.prefetchMelExtractor,
                                              stream.cacheChannel, stream.cacheTime, stream.cacheLen,
                                              stream.melCache, f.currentPromptId, f.config.totalMelFrames,
                                              f.config.melFeatures, f.config.preEncodeCache, f.vadRmsThreshold}](
                         std::stop_token stop) { return prefetchEncoder(inputs, stop); });
    }
    // Leaving by an error: the preparation is cancelled and joined (the group's destructor) and
    // its result dropped.

    const std::uint64_t decodeStart = nowNanos();
    const std::int64_t frames = encoded->shape()[2];
    // The path is chosen per chunk, so that the switch takes effect at the next chunk.
    if (encoderProj && m.jointNoEncProjBatched && m.decoder && speculativeSwitchedOn()) {
        const auto decoder = m.decoder;
        const auto jointBatched = m.jointNoEncProjBatched;
        runSpeculativeBlankDecodeV2Locked(*encoded, *encoderProj, frames, *decoder, *jointBatched, *tokenizer, state);
    } else {
        runGreedyDecodeLocked(*encoded, encoderProj.get(), *tokenizer, state);
    }
    f.statistics.decNanos += nanosSince(decodeStart);

    stream.lastToken = state.currentToken;
    stream.hState = std::move(state.currentH);
    stream.cState = std::move(state.currentC);

    // From here on the chunk is decoded: what fails is reported once the chunk is accounted for.
    std::exception_ptr afterChunkError;
    if (!state.newTokens.empty() && f.partialCallback) {
        try {
            const auto decoded = tokenizer->decode(f.accumulatedTokenIds);
            f.partialCallback(decoded.text);
        } catch (...) {
            afterChunkError = std::current_exception();
        }
    }
    try {
        if (const auto result = prefetch.next(); result && *result) {
            stream.prefetchedEncoded = (*result)->encoded;
            stream.prefetchedEncoderProj = (*result)->encoderProj;
            stream.cacheChannel = (*result)->cacheChannel;
            stream.cacheTime = (*result)->cacheTime;
            stream.cacheLen = (*result)->cacheLen;
            stream.melCache = (*result)->newMelCache;
        }
    } catch (...) {
        if (!afterChunkError) afterChunkError = std::current_exception();
    }
    f.absoluteFrameBase += frames;
    ++f.processedChunks;
    return afterChunkError;
}

}  // namespace sonwright
