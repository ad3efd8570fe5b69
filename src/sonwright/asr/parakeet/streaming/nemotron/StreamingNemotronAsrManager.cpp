/*
 * Turns chunks of 16 kHz audio into tokens and text with an encoder and a greedy decoder loop.
 * Loading fills two objects: Models, replaced by each load, and Stream, the caches and decoder
 * state carried between chunks; decoding needs both. decodeChunkLocked() takes samples through
 * mel, encoder and token loop on a copy of Stream and stores that copy only at the end.
 * finishLocked() sends the buffered audio through the same method and hands over text and timings.
 * Methods ending in Locked expect mutex_ to be held; the public ones that read or change shared
 * state take it after a re-entry check.
 */
#include "sonwright/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <system_error>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLPredictionOptions.hpp"
#include "sonwright/asr/parakeet/streaming/EncoderCacheManager.hpp"
#include "sonwright/asr/parakeet/streaming/ModelOutputArrays.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingAsrUtils.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/PathExists.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using NemotronNames = ModelNames::NemotronStreaming;

namespace {

constexpr const char* allZeroEncoderMessage =
    "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program did not instantiate "
    "(see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure in issue #739; "
    "re-download or update the encoder model.";

// A shape1 of 0 asks for a rank-1 array: (1, 0, v) gives [1] for the length inputs, and (1, 1, v)
// gives [1, 1] for the token input.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t shape0, std::int64_t shape1, std::int32_t value) {
    auto array = shape1 > 0 ? MLMultiArray::make({shape0, shape1}, MLMultiArrayDataType::int32)
                            : MLMultiArray::make({shape0}, MLMultiArrayDataType::int32);
    array->dataAs<std::int32_t>()[0] = value;
    return array;
}

// A rank-3 array whose batch 0 is read below; anything else is the model's or caller's fault.
void requireRank3(const MLMultiArray& array, const char* name) {
    // Only rank and batch are checked. C and T may still be 0, so code that reads a given frame
    // must check its index.
    if (array.rank() != 3 || array.shape()[0] < 1) {
        throw ASRError::processingFailed("\"" + std::string(name) + "\" must be [1, C, T], not " + array.description());
    }
}

// A rank-3 array of 32- or 16-bit floats, as the model outputs read by FloatReader must be.
void requireFloatRank3(const MLMultiArray& array, const char* name) {
    requireRank3(array, name);
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
        throw ASRError::processingFailed("\"" + std::string(name) + "\" holds " + array.description() +
                                         "; expected 32- or 16-bit floats");
    }
}

// The float32 mel array of `melFeatures` bands the stitching reads.
void requireMel(const MLMultiArray& mel, std::int64_t melFeatures, const char* name) {
    // T is left open on purpose: the callers clip their frame counts to what the array holds.
    if (mel.rank() != 3 || mel.shape()[0] < 1 || mel.shape()[1] != melFeatures ||
        mel.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("The " + std::string(name) + " must be Float32 [1, " +
                                         std::to_string(melFeatures) + ", T], not " + mel.description());
    }
}

// Frames [from, from + count) of every band of `source` into frames [to, to + count) of
// `destination`; both float32 [1, M, *], addressed through their strides at batch 0.
void copyFrames(const MLMultiArray& source, std::int64_t from, MLMultiArray& destination, std::int64_t to,
                std::int64_t count) {
    // A zero count is normal, for instance when no frames are carried over. Neither range is
    // checked here, so callers must pass ranges that lie inside both arrays and arrays with the
    // same number of bands.
    if (count <= 0) return;
    const float* in = source.dataAs<float>();
    float* out = destination.dataAs<float>();
    const std::int64_t bands = source.shape()[1];
    // Strides count elements, not bytes, since they are added to float pointers.
    const std::int64_t inBand = source.strides()[1], inFrame = source.strides()[2];
    const std::int64_t outBand = destination.strides()[1], outFrame = destination.strides()[2];
    for (std::int64_t m = 0; m < bands; ++m) {
        const float* row = in + m * inBand + from * inFrame;
        float* target = out + m * outBand + to * outFrame;
        // A block copy is right only when the frames of a band are adjacent in both arrays;
        // otherwise each frame is addressed by its own stride.
        if (inFrame == 1 && outFrame == 1) {
            std::memcpy(target, row, static_cast<std::size_t>(count) * sizeof(float));
        } else {
            for (std::int64_t f = 0; f < count; ++f) target[f * outFrame] = row[f * inFrame];
        }
    }
}

// The output `name` of a prediction, or null.
std::shared_ptr<MLMultiArray> output(const coreml::MLFeatureProvider& outputs, const char* name) {
    return outputs.multiArray(name);
}

}  // namespace

// What one load brings; replaced as a whole by the next successful load.
struct StreamingNemotronAsrManager::Models {
    NemotronMelExtractor melExtractor;
    std::shared_ptr<const MLModel> encoder;
    std::shared_ptr<const MLModel> decoder;
    std::shared_ptr<const MLModel> joint;
    std::shared_ptr<const MLModel> decoderJoint;  // null when the folder has no fused model
    std::shared_ptr<const Tokenizer> tokenizer;
};

// The state carried from chunk to chunk. Each chunk replaces the arrays with the encoder's
// and decoder's outputs; they are never written once stored. The encoder writes its caches
// into spare arrays of the same shapes (where it declares them so), which then swap places
// with the caches: a 6.9 MB channel cache is not allocated and zero-filled anew every chunk.
struct StreamingNemotronAsrManager::Stream {
    std::shared_ptr<MLMultiArray> cacheChannel;
    std::shared_ptr<MLMultiArray> cacheTime;
    // Starts at 1 after a reset and is then replaced by the encoder's own output.
    std::shared_ptr<MLMultiArray> cacheLen;
    std::shared_ptr<MLMultiArray> spareChannel;  // null where the encoder's output cannot be backed
    std::shared_ptr<MLMultiArray> spareTime;
    std::shared_ptr<MLMultiArray> spareLen;
    std::shared_ptr<MLMultiArray> melCache;  // null on the first chunk after a reset
    // LSTM state of shape [decoderLayers, 1, decoderHidden]. It advances only when a token is
    // emitted, together with lastToken, so the three always describe the same step.
    std::shared_ptr<MLMultiArray> hState;
    std::shared_ptr<MLMultiArray> cState;
    // The last token that was not blank, fed to the next decoder step; a fresh stream starts from
    // the blank id.
    std::int32_t lastToken = 0;
};

namespace {

// The encoder's cache output `name` for the next chunk: the array it returned (its spare when
// it wrote into one, which then trades places with the current cache), or the current cache
// when it returned none.
void takeCache(const coreml::MLFeatureProvider& outputs, const char* name, std::shared_ptr<MLMultiArray>& cache,
               std::shared_ptr<MLMultiArray>& spare) {
    auto array = outputs.multiArray(name);
    if (!array) return;
    // The test is on identity, not content. With cache A and spare B, an encoder that returned B
    // leaves cache B and spare A; one that returned a new array C leaves cache C and spare B. The
    // spare must be set first, because the next line overwrites the cache pointer.
    if (spare && array == spare) spare = cache;
    cache = std::move(array);
}

}  // namespace

// The requested chunk size only picks the repository to fetch. The geometry used for decoding
// comes from config_, which a load sets from the folder's metadata.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : ChunkedStreamingEngine("StreamingNemotronAsrManager", "its partial callback", "NemotronStreaming",
                             configuration.value_or(MLModelConfigurationUtils::defaultConfiguration(
                                 coreml::MLComputeUnits::cpuAndNeuralEngine))),
      requestedChunkSize_(requestedChunkSize) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// Checks the models only. After a failed reset the models can be present while stream_ is null,
// and decodeChunkLocked() tests for that itself.
void StreamingNemotronAsrManager::requireReadyLocked() const {
    if (!models_) throw ASRError::notInitialized();
}

// ---- Settings ----------------------------------------------------------------------------

std::string StreamingNemotronAsrManager::displayName() const {
    // The re-entry check comes before the lock, here and in the other public methods, because a
    // thread that already holds mutex_ could block on it and never reach a later check.
    refuseReentry("displayName");
    std::lock_guard lock(mutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    refuseReentry("config");
    std::lock_guard lock(mutex_);
    return config_;
}

coreml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    refuseReentry("mlConfiguration");
    std::lock_guard lock(mutex_);
    return modelConfiguration_;
}

// Takes no lock: the value is set by the constructor and no method here changes it.
std::optional<NemotronChunkSize> StreamingNemotronAsrManager::requestedChunkSize() const { return requestedChunkSize_; }

// ---- Loading -----------------------------------------------------------------------------

Repo StreamingNemotronAsrManager::modelRepoLocked() const {
    return requestedChunkSize_ ? NemotronChunkSizes::repo(*requestedChunkSize_) : Repo::nemotronStreaming2240;
}

fs::path StreamingNemotronAsrManager::defaultModelsRoot() const {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

// The metadata file and the fused decoder-joint model are not listed, because loadFolderLocked()
// can do without either.
std::set<std::string> StreamingNemotronAsrManager::requiredModelFilesLocked() const {
    return {std::string(NemotronNames::encoderInt8File), std::string(NemotronNames::decoderFile),
            std::string(NemotronNames::jointFile), std::string(NemotronNames::tokenizer)};
}

void StreamingNemotronAsrManager::loadFolderLocked(const fs::path& folder) {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    // Without a metadata file the geometry already in use stays, which after an earlier load is
    // the geometry of that load.
    NemotronStreamingConfig config = config_;
    const fs::path metadata = folder / NemotronNames::metadata;
    if (pathExists(metadata)) {
        config = NemotronStreamingConfig::fromMetadataFile(metadata);
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    // Everything below is sized from the geometry: a bad one must not reach the chunk loop.
    config.validate();

    // Loaded aside and stored together, so a failed load leaves the engine as it was.
    auto models = std::make_unique<Models>();
    // Sized from the local config, since config_ still holds the old geometry at this point.
    models->melExtractor = NemotronMelExtractor::make(config.melFeatures);
    models->encoder = MLModel::load(folder / NemotronNames::encoderInt8File, modelConfiguration_);
    models->decoder = MLModel::load(folder / NemotronNames::decoderFile, modelConfiguration_);
    models->joint = MLModel::load(folder / NemotronNames::jointFile, modelConfiguration_);
    // The fused model is optional. When present, decodeChunkLocked() uses it in place of the
    // separate decoder and joint, which are loaded and required all the same.
    const fs::path fused = folder / NemotronNames::decoderJointFile;
    const bool hasFused = pathExists(fused);
    if (hasFused) models->decoderJoint = MLModel::load(fused, modelConfiguration_);
    models->tokenizer = std::make_shared<const Tokenizer>(folder / NemotronNames::tokenizer);

    const NemotronStreamingConfig previousConfig = config_;
    // resetStatesLocked() sizes its arrays from config_, so the new geometry must be in place
    // before the call. If the call throws, the old geometry is put back; the old stream is still
    // there too, because stream_ is assigned last in that method.
    config_ = config;
    try {
        // The new encoder is passed in explicitly, as models_ still points to the previous load.
        resetStatesLocked(models->encoder.get());
    } catch (...) {
        config_ = previousConfig;
        throw;
    }
    models_ = std::move(models);
    if (hasFused) logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");

    // The models stay loaded when the probe fails: the caller learns of it from the error.
    if (!probeEncoderLocked()) throw ASRError::encoderInstantiationFailed(allZeroEncoderMessage);
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Builds a complete Stream aside and swaps it in at the end, so a failure part way leaves the
// current one untouched. Without an encoder no spares are made, and predictions then run without
// output backings.
void StreamingNemotronAsrManager::resetStatesLocked(const MLModel* encoder) {
    const EncoderCacheManager::CacheConfig cacheConfig{config_.cacheChannelShape, config_.cacheTimeShape, {1}};
    auto caches = EncoderCacheManager::createInitialCaches(cacheConfig);
    // The encoder counts its cache from 1, not 0.
    caches.len->dataAs<std::int32_t>()[0] = 1;
    // With the default geometry this is [2, 1, 640].
    const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    auto stream = std::make_unique<Stream>();
    stream->cacheChannel = std::move(caches.channel);
    stream->cacheTime = std::move(caches.time);
    stream->cacheLen = std::move(caches.len);
    stream->hState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    stream->cState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    // validate() has bounded a loaded blank id to the 32-bit range, so the cast keeps its value.
    stream->lastToken = static_cast<std::int32_t>(config_.blankIdx);
    if (encoder) {
        // Each spare must match both the encoder's declared output and the shape of the cache it
        // will trade places with, hence the two arguments.
        stream->spareChannel = EncoderCacheManager::makeSpare(*encoder, "cache_channel_out", *stream->cacheChannel);
        stream->spareTime = EncoderCacheManager::makeSpare(*encoder, "cache_time_out", *stream->cacheTime);
        stream->spareLen = EncoderCacheManager::makeSpare(*encoder, "cache_len_out", *stream->cacheLen);
    }
    stream_ = std::move(stream);
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
    refuseReentry("encoderProducesNonZeroOutput");
    std::lock_guard lock(mutex_);
    return probeEncoderLocked();
}

// Runs the encoder once on a made-up mel input with the current caches and reports whether any
// output element differs from zero. The returned caches are ignored and no output backings are
// passed, so the stream is the same afterwards. An output with no elements counts as all zero.
bool StreamingNemotronAsrManager::probeEncoderLocked() const {
    if (!models_ || !stream_) throw ASRError::notInitialized();
    // A fixed ramp 0.1 … 0.26 repeating every 17 elements: any working encoder answers it
    // with something other than zeros.
    const auto mel = MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32);
    float* values = mel->dataAs<float>();
    std::array<float, 17> ramp{};
    for (std::size_t k = 0; k < ramp.size(); ++k) {
        const float scaled = static_cast<float>(k) * 0.01f;
        ramp[k] = scaled + 0.1f;
    }
    // The ramp runs on across bands instead of restarting. With 233 frames, band 1 begins at
    // element 233, and 233 % 17 = 12 gives 0.22, so the bands differ from one another.
    for (std::int64_t i = 0; i < mel->count(); ++i) values[i] = ramp[static_cast<std::size_t>(i % 17)];

    const MLDictionaryFeatureProvider inputs{
        {"mel", mel},
        {"mel_length", int32Scalar(1, 0, static_cast<std::int32_t>(config_.totalMelFrames))},
        {"cache_channel", stream_->cacheChannel},
        {"cache_time", stream_->cacheTime},
        {"cache_len", stream_->cacheLen}};
    const auto outputs = models_->encoder->prediction(inputs);
    const auto raw = output(*outputs, "encoded");
    if (!raw) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    const auto encoded = ModelOutputArrays::float32(raw, "encoded");
    const FloatReader read(*encoded);
    for (std::int64_t i = 0; i < encoded->count(); ++i) {
        // The loop counts logical elements and storageOffset() turns each into a buffer position,
        // so an output with gaps between rows is read correctly. The first non-zero value ends the
        // search.
        if (read(encoded->storageOffset(i)) != 0.0f) return true;
    }
    return false;
}

// ---- Streaming ---------------------------------------------------------------------------

std::int64_t StreamingNemotronAsrManager::chunkSamplesLocked() const { return config_.chunkSamples(); }

std::string StreamingNemotronAsrManager::finish() {
    refuseReentry("finish");
    std::lock_guard lock(mutex_);
    return finishLocked();
}

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
    refuseReentry("finishWithTokenTimings");
    std::lock_guard lock(mutex_);
    // Must run before the return statement reads lastFinishTokenTimings_, because finishLocked()
    // is what fills it.
    std::string text = finishLocked();
    return {std::move(text), lastFinishTokenTimings_};
}

// Decodes what is left in audioBuffer_, reports once, and moves the timings into
// lastFinishTokenTimings_. The caches, decoder state and frame base are left as they are;
// resetStreamLocked() renews those.
std::string StreamingNemotronAsrManager::finishLocked() {
    requireReadyLocked();
    // Every whole chunk first, then the rest padded to one chunk: no appended audio is dropped.
    // The callback hears the whole transcript once, after the last chunk decoded.
    std::optional<ChunkOutcome> last;
    try {
        // With chunks of 35,840 samples, 40,000 buffered samples make one whole chunk, and the
        // remaining 4,160 are padded to a second.
        StreamingAsrUtils::processRemainingAudio(audioBuffer_, config_.chunkSamples(), [&](std::span<const float> chunk) {
            auto outcome = decodeChunkLocked(chunk);
            // A chunk that emitted no token has no calls and must not replace an earlier outcome.
            // If the first two chunks emit and the third is all blank, the second's outcome is the
            // one reported.
            if (!outcome.calls.empty()) last = std::move(outcome);
        });
    } catch (...) {
        // The error is captured before the callback runs, so that a second exception from the
        // callback cannot take its place. Chunks decoded before the failure are still reported,
        // and their tokens stay accumulated.
        const auto error = std::current_exception();
        if (last) {
            try {
                notifyLocked(*last);
            } catch (...) {
                // The chunk's failure is the one the caller must see.
            }
        }
        std::rethrow_exception(error);
    }
    if (last) notifyLocked(*last);
    // The transcript is taken before the accumulated ids are cleared below.
    std::string text = transcriptLocked();
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly.
    accumulatedTokenTimings_.clear();
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingNemotronAsrManager::resetStreamLocked() {
    resetLocked();
    try {
        // Before a load there is no encoder to declare its outputs, so the stream is then made
        // without spares.
        resetStatesLocked(models_ ? models_->encoder.get() : nullptr);
    } catch (const std::exception& error) {
        // A stream must not go on from the previous stream's caches: without them the next
        // chunk reports notInitialized.
        stream_.reset();
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

// Clears tokens, timings and the frame base but leaves stream_ alone. Callers decide whether the
// arrays are made anew, as resetStreamLocked() does, or dropped, as releaseLocked() does.
void StreamingNemotronAsrManager::resetLocked() {
    resetCommonStateLocked();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    absoluteFrameBase_ = 0;
}

void StreamingNemotronAsrManager::releaseLocked() noexcept {
    // The stream arrays are released below, so they are not made afresh first.
    resetLocked();
    models_.reset();
    stream_.reset();
}

// ---- The chunk pipeline ------------------------------------------------------------------

void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
    refuseReentry("processChunk");
    std::lock_guard lock(mutex_);
    notifyLocked(decodeChunkLocked(samples));
}

// Decodes one chunk and returns the notification it owes instead of sending it, which lets
// finishLocked() merge several chunks into one report. The sample count need not match
// chunkSamples(): prependMelCache() fits the mel frames to the encoder's fixed input length.
StreamingNemotronAsrManager::ChunkOutcome StreamingNemotronAsrManager::decodeChunkLocked(std::span<const float> samples) {
    if (!models_ || !stream_) throw ASRError::notInitialized();
    const Models& models = *models_;
    const Stream& stream = *stream_;

    // mel [1, melFeatures, T_mel] of the chunk alone; the encoder sees the carried frames first.
    const auto mel = models.melExtractor.melSpectrogram(samples);
    const MLDictionaryFeatureProvider encoderInputs{
        {"mel", prependMelCache(*mel, stream.melCache.get(), config_)},
        {"mel_length", int32Scalar(1, 0, static_cast<std::int32_t>(config_.totalMelFrames))},
        {"cache_channel", stream.cacheChannel},
        {"cache_time", stream.cacheTime},
        {"cache_len", stream.cacheLen}};
    coreml::MLPredictionOptions options;
    // A backing asks the encoder to write that output into the spare array. The input caches are
    // separate arrays, so the encoder does not overwrite what it is reading.
    if (stream.spareChannel) options.outputBackings.emplace("cache_channel_out", stream.spareChannel);
    if (stream.spareTime) options.outputBackings.emplace("cache_time_out", stream.spareTime);
    if (stream.spareLen) options.outputBackings.emplace("cache_len_out", stream.spareLen);
    const auto encoderOutputs = models.encoder->prediction(encoderInputs, options);

    // Nothing of the stream changes until the whole chunk has decoded: a failing chunk can be
    // decoded again from the same state (the spares are scratch).
    Stream next = stream;
    // Works on next, so stream_ keeps its own cache and spare pointers in case a later step
    // throws.
    takeCache(*encoderOutputs, "cache_channel_out", next.cacheChannel, next.spareChannel);
    takeCache(*encoderOutputs, "cache_time_out", next.cacheTime, next.spareTime);
    takeCache(*encoderOutputs, "cache_len_out", next.cacheLen, next.spareLen);
    const auto raw = output(*encoderOutputs, "encoded");
    if (!raw) throw ASRError::processingFailed("Encoder failed to produce output");
    const auto encoded = ModelOutputArrays::float32(raw, "encoded");
    requireRank3(*encoded, "encoded");
    // Taken from this chunk's own mel, not from the stitched input, so carried frames are never
    // carried a second time.
    next.melCache = extractMelCache(*mel, config_);

    // Greedy decoding, frame by frame: up to maxSymbolsPerFrame tokens, until a blank.
    const std::int64_t frames = encoded->shape()[2];
    const auto tokenLength = int32Scalar(1, 0, 1);
    std::vector<std::int64_t> ids;
    std::vector<TokenTiming> timings;
    for (std::int64_t t = 0; t < frames; ++t) {
        // Made once per frame and reused for every token emitted in it; only the decoder side
        // changes between those steps.
        const auto step = extractEncoderStep(*encoded, t);
        // The cap guarantees progress: a model that never answers blank for a frame would
        // otherwise hold the loop there for good.
        for (std::int64_t emitted = 0; emitted < maxSymbolsPerFrame;) {
            MLDictionaryFeatureProvider::Dictionary inputs{{"token", int32Scalar(1, 1, next.lastToken)},
                                                           {"token_length", tokenLength},
                                                           {"h_in", next.hState},
                                                           {"c_in", next.cState}};
            std::shared_ptr<MLMultiArray> logits, hOut, cOut;
            // Both branches must deliver the same three results: scores, and the two state arrays
            // that follow from feeding lastToken. The fused model does it in one prediction; the
            // other path passes the decoder's output on to the joint.
            if (models.decoderJoint) {
                inputs.emplace("encoder", step);
                const auto outputs = models.decoderJoint->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
                logits = output(*outputs, "logits");
                hOut = output(*outputs, "h_out");
                cOut = output(*outputs, "c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
            } else {
                const auto outputs = models.decoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
                const auto decoderOut = output(*outputs, "decoder_out");
                hOut = output(*outputs, "h_out");
                cOut = output(*outputs, "c_out");
                if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
                const MLDictionaryFeatureProvider jointInputs{
                    {"encoder", step}, {"decoder", sliceDecoderOutput(*ModelOutputArrays::float32(decoderOut, "decoder_out"))}};
                logits = output(*models.joint->prediction(jointInputs), "logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
            }
            const auto scores = ModelOutputArrays::float32(logits, "logits");
            // The argmax needs at least one score to choose from.
            if (scores->count() == 0) throw ASRError::processingFailed("\"logits\" holds no scores");
            const std::int64_t token = LogitsArgmax::argmax(*scores);
            // On blank, hOut and cOut are dropped, so the next frame repeats the decoder step from
            // the same token and state.
            if (token == config_.blankIdx) break;  // the state of a blank step is not kept

            ids.push_back(token);
            // Time counts encoder frames since the last reset. With a base of 28 and t = 3 the
            // token starts at 31 × frameSeconds, and tokens emitted in the same frame share that
            // start.
            const double start = static_cast<double>(absoluteFrameBase_ + t) * frameSeconds;
            // An id without a piece is kept with empty text, so ids and timings stay equal in
            // number. The final 1.0 is a constant, not derived from the scores.
            timings.push_back({models.tokenizer->rawToken(token).value_or(""), token, start, start + frameSeconds, 1.0f});
            // State and token advance together: the next step must see the state produced before
            // this token and the token itself.
            next.hState = std::move(hOut);
            next.cState = std::move(cOut);
            next.lastToken = static_cast<std::int32_t>(token);
            ++emitted;
        }
    }

    *stream_ = std::move(next);
    // Advances by all frames of the chunk, blank ones included, so that later tokens keep their
    // place in time.
    absoluteFrameBase_ += frames;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), ids.begin(), ids.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), timings.begin(), timings.end());
    ++processedChunks_;
    ChunkOutcome outcome;
    // A chunk of blanks returns an outcome without calls, which is what finishLocked() tests for.
    if (!ids.empty()) owePartialLocked(outcome);
    return outcome;
}

// Shows what the next encoder input would be for this mel with the current carried frames; the
// stream is not changed.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel) const {
    refuseReentry("prependMelCache");
    std::lock_guard lock(mutex_);
    return prependMelCache(mel, stream_ ? stream_->melCache.get() : nullptr, config_);
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel,
                                                                          const MLMultiArray* melCache,
                                                                          const NemotronStreamingConfig& config) {
    requireMel(mel, config.melFeatures, "chunk's mel");
    // Frames that neither copy below reaches keep what MLMultiArray::make() put there. That covers
    // the leading preEncodeCache frames when there is no mel cache, and the tail when the chunk is
    // short.
    auto input = MLMultiArray::make({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32);
    if (melCache) {
        requireMel(*melCache, config.melFeatures, "mel cache");
        // Clipped to the input's length so that a longer cache cannot write past its end.
        copyFrames(*melCache, 0, *input, 0, std::min(melCache->shape()[2], config.totalMelFrames));
    }
    // By default there is room for 233 - 9 = 224 new frames. A chunk of 35,840 samples yields 225,
    // so frames 0 to 223 land at 9 to 232 and the last one is left out.
    const std::int64_t fresh = std::min(config.totalMelFrames - config.preEncodeCache, mel.shape()[2]);
    copyFrames(mel, 0, *input, config.preEncodeCache, fresh);
    return input;
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel) const {
    refuseReentry("extractMelCache");
    std::lock_guard lock(mutex_);
    return extractMelCache(mel, config_);
}

// Copies the last preEncodeCache frames into a new array, or all frames if the chunk has fewer.
// From 225 frames with 9 to keep, frames 216 to 224 become 0 to 8.
std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel,
                                                                          const NemotronStreamingConfig& config) {
    requireMel(mel, config.melFeatures, "chunk's mel");
    const std::int64_t frames = mel.shape()[2];
    const std::int64_t kept = std::min(frames, config.preEncodeCache);
    auto cache = MLMultiArray::make({1, config.melFeatures, kept}, MLMultiArrayDataType::float32);
    copyFrames(mel, frames - kept, *cache, 0, kept);
    return cache;
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::extractEncoderStep(const MLMultiArray& encoded,
                                                                             std::int64_t timeIndex) {
    requireFloatRank3(encoded, "encoded");
    const std::int64_t frames = encoded.shape()[2];
    // Guards the raw offset computed below, which is not checked again here.
    if (timeIndex < 0 || timeIndex >= frames) {
        throw ASRError::processingFailed("Encoder frame " + std::to_string(timeIndex) + " is outside the " +
                                         std::to_string(frames) + " frames of \"encoded\"");
    }
    const std::int64_t width = encoded.shape()[1];
    auto step = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    // Gathers one value per channel by starting at the frame and stepping by the channel stride.
    // In a packed [1, 1024, 28] array, frame 3 is read from elements 3, 31, 59 and so on.
    FloatReader(encoded).readRun(timeIndex * encoded.strides()[2], encoded.strides()[1], width, step->dataAs<float>());
    return step;
}

std::shared_ptr<MLMultiArray> StreamingNemotronAsrManager::sliceDecoderOutput(const MLMultiArray& decoderOut) {
    requireFloatRank3(decoderOut, "decoder_out");
    if (decoderOut.shape()[2] < 1) throw ASRError::processingFailed("\"decoder_out\" has no decoder step");
    const std::int64_t width = decoderOut.shape()[1];
    auto slice = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    // Offset 0 selects step 0 of the last axis. Further steps, if the decoder returned them, are
    // ignored.
    FloatReader(decoderOut).readRun(0, decoderOut.strides()[1], width, slice->dataAs<float>());
    return slice;
}

// ---- Callbacks and results ---------------------------------------------------------------

const Tokenizer* StreamingNemotronAsrManager::tokenizerLocked() const {
    // The pointer is borrowed from models_ and is valid only until the next load or release, so it
    // must not be kept beyond the lock.
    return models_ ? models_->tokenizer.get() : nullptr;
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    refuseReentry("getTokenTimings");
    std::lock_guard lock(mutex_);
    // Holds the tokens decoded since the last finish or reset; finishing moves them to
    // lastFinishTokenTimings_ and leaves this list empty.
    return accumulatedTokenTimings_;
}

StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::streamState() const {
    refuseReentry("streamState");
    std::lock_guard lock(mutex_);
    StreamState state;
    state.absoluteFrameBase = absoluteFrameBase_;
    state.processedChunks = processedChunks_;
    state.lastToken = static_cast<std::int32_t>(config_.blankIdx);
    // Without a stream the arrays stay null and lastToken is the blank id, the same token a fresh
    // stream starts from.
    if (!stream_) return state;
    const auto copy = [](const std::shared_ptr<MLMultiArray>& array) {
        // A deep copy is needed because a cache array can become the spare after the next chunk
        // and be overwritten by the one after that, which would change a snapshot that merely
        // shared it.
        return array ? MLMultiArray::makeCopy(*array) : nullptr;
    };
    state.lastToken = stream_->lastToken;
    state.cacheChannel = copy(stream_->cacheChannel);
    state.cacheTime = copy(stream_->cacheTime);
    state.cacheLen = copy(stream_->cacheLen);
    state.melCache = copy(stream_->melCache);
    state.hState = copy(stream_->hState);
    state.cState = copy(stream_->cState);
    return state;
}

}  // namespace sonwright
