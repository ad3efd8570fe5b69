// The multilingual recogniser's array helpers (mel cache, encoder and projection steps,
// decoder slices) and the level-gate settings.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "coreml/MLMultiArray.hpp"
#include "platform/Environment.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"
#include "sonwright/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"

namespace sonwright {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

namespace {

// Being noreturn, it lets the checks below go straight on after a failed test without a return
// path.
[[noreturn]] void refuse(const std::string& message) { throw ASRError::processingFailed(message); }

// A [1, A, B] array of the element types `halvesToo` allows.
void requireRank3(const MLMultiArray& array, const char* name, bool halvesToo) {
    // Rank is tested first, so shape()[0] is not read on an array without dimensions. A first
    // dimension above 1 passes, but the readers below add no offset for it and so read entry 0
    // only.
    if (array.rank() != 3 || array.shape()[0] < 1) {
        refuse(std::string(name) + " must be [1, A, B], not " + array.description());
    }
    const auto type = array.dataType();
    // Mel callers pass false because copyFrames reads the storage directly as 32-bit floats. The
    // encoder and decoder callers pass true because they read through FloatReader, which goes by
    // the element type.
    if (type != MLMultiArrayDataType::float32 && !(halvesToo && type == MLMultiArrayDataType::float16)) {
        refuse(std::string(name) + " holds " + array.description() +
               (halvesToo ? "; expected 32- or 16-bit floats" : "; expected 32-bit floats"));
    }
}

// Zero passes and leads to an empty array or an empty copy; only a negative size, which can be no
// array dimension, is refused.
void requireSize(std::int64_t value, const char* name) {
    if (value < 0) refuse(std::string(name) + " " + std::to_string(value) + " is negative");
}

// A mel array with at least `bands` bands.
void requireMel(const MLMultiArray& mel, std::int64_t bands, const char* name) {
    requireRank3(mel, name, false);
    // Surplus bands are accepted, since copyFrames takes the first `bands` only. Too few would
    // make it read past the last band.
    if (mel.shape()[1] < bands) {
        refuse(std::string(name) + " has " + std::to_string(mel.shape()[1]) + " bands, fewer than the " +
               std::to_string(bands) + " mel features");
    }
}

// Frames [from, from + count) of the first `bands` bands of `source` into frames [to, to +
// count) of the packed `destination` [1, bands, *].
void copyFrames(const MLMultiArray& source, std::int64_t from, MLMultiArray& destination, std::int64_t to,
                std::int64_t count, std::int64_t bands) {
    // This comes before any pointer is taken, so empty arrays are fine here, and a negative count
    // never reaches the size_t cast below, where it would turn into a huge length.
    if (count <= 0 || bands <= 0) return;
    const float* in = source.dataAs<float>();
    float* out = destination.dataAs<float>();
    // Source strides are honoured on both axes because a model's output may be padded. The
    // destination's frame stride is not read: it must be 1, as in the packed arrays the callers
    // make.
    const std::int64_t inBand = source.strides()[1], inFrame = source.strides()[2];
    const std::int64_t outBand = destination.strides()[1];
    for (std::int64_t b = 0; b < bands; ++b) {
        // With a band stride of 121 and a frame stride of 1, band 2 from frame 3 starts at element
        // 2 * 121 + 3 = 245.
        const float* row = in + b * inBand + from * inFrame;
        float* target = out + b * outBand + to;
        // Adjacent frames can be copied as one block; with a wider frame stride memcpy would pick
        // up the elements in between.
        if (inFrame == 1) {
            std::memcpy(target, row, static_cast<std::size_t>(count) * sizeof(float));
        } else {
            for (std::int64_t f = 0; f < count; ++f) target[f] = row[f * inFrame];
        }
    }
}

// Callers pass axis 2 for [1, width, frames] arrays and axis 1 for [1, frames, width]. An array
// without frames refuses every index, 0 included.
void requireFrame(const MLMultiArray& source, int frameAxis, std::int64_t timeIndex, const char* name) {
    const std::int64_t frames = source.shape()[static_cast<std::size_t>(frameAxis)];
    if (timeIndex < 0 || timeIndex >= frames) {
        refuse("Frame " + std::to_string(timeIndex) + " is outside the " + std::to_string(frames) + " frames of " +
               name);
    }
}

// The step buffer must take `width` packed 32-bit floats.
void requireStepBuffer(const MLMultiArray& buffer, std::int64_t width, const char* name) {
    // The buffer has to be contiguous because readRun writes consecutive floats from its start. It
    // may be larger than `width`; the elements beyond keep their old values.
    if (buffer.dataType() != MLMultiArrayDataType::float32 || !buffer.isContiguous() || buffer.count() < width) {
        refuse(std::string(name) + " " + buffer.description() + " cannot take a frame of " + std::to_string(width) +
               " 32-bit floats");
    }
}

// Writes `width` elements of `source`, from `offset` on at `stride`, to `destination`.
void readRun(const MLMultiArray& source, std::int64_t offset, std::int64_t stride, std::int64_t width,
             float* destination) {
    // A width of 0 returns without building a reader or touching either array's storage.
    if (width > 0) FloatReader(source).readRun(offset, stride, width, destination);
}

}  // namespace

// ---- Mel cache -----------------------------------------------------------------------------

Array StreamingNemotronMultilingualAsrManager::prependMelCachePure(const MLMultiArray* melCache,
                                                                   const MLMultiArray& chunkMel,
                                                                   std::int64_t totalMelFrames,
                                                                   std::int64_t melFeatures,
                                                                   std::int64_t preEncodeCache) {
    requireSize(totalMelFrames, "total_mel_frames");
    requireSize(melFeatures, "mel_features");
    requireSize(preEncodeCache, "pre_encode_cache");
    // This keeps totalMelFrames - preEncodeCache from going negative where the number of fresh
    // frames is worked out.
    if (preEncodeCache > totalMelFrames) {
        refuse("The encoder mel input of " + std::to_string(totalMelFrames) + " frames cannot carry " +
               std::to_string(preEncodeCache) + " cache frames");
    }
    requireMel(chunkMel, melFeatures, "The chunk's mel");
    std::int64_t cacheFrames = 0;
    // Without a cache, as when a stream has no earlier chunk, the cache columns simply stay zero.
    if (melCache != nullptr) {
        requireMel(*melCache, melFeatures, "The mel cache");
        cacheFrames = melCache->shape()[2];
        // More would run into the chunk's columns.
        if (cacheFrames > preEncodeCache) {
            refuse("The mel cache has " + std::to_string(cacheFrames) + " frames, more than the " +
                   std::to_string(preEncodeCache) + " cache columns");
        }
    }
    auto input = MLMultiArray::make({1, melFeatures, totalMelFrames}, MLMultiArrayDataType::float32);
    // Copies may cover only part of the input, so the zeros are what the model sees in every
    // column that neither the cache nor the chunk fills.
    if (input->count() > 0) std::fill_n(input->dataAs<float>(), input->count(), 0.0f);
    // The cache is written from column 0. One of 4 frames with preEncodeCache 9 fills columns 0 to
    // 3 and leaves 4 to 8 zero.
    if (melCache != nullptr) copyFrames(*melCache, 0, *input, 0, cacheFrames, melFeatures);
    // With 121 total and 9 cache frames there is room for 112. A chunk of 100 frames fills columns
    // 9 to 108 and leaves 109 to 120 zero; of a chunk of 130 only the first 112 are used.
    const std::int64_t fresh = std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]);
    // The chunk starts at preEncodeCache whatever the cache's real length, so its position in the
    // encoder input does not shift between the first chunk and later ones.
    copyFrames(chunkMel, 0, *input, preEncodeCache, fresh, melFeatures);
    return input;
}

Array StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MLMultiArray& chunkMel,
                                                                   std::int64_t melFeatures,
                                                                   std::int64_t preEncodeCache) {
    requireSize(melFeatures, "mel_features");
    requireSize(preEncodeCache, "pre_encode_cache");
    requireMel(chunkMel, melFeatures, "The chunk's mel");
    const std::int64_t frames = chunkMel.shape()[2];
    // A chunk shorter than preEncodeCache gives a shorter cache, not a padded one;
    // prependMelCachePure accepts that.
    const std::int64_t kept = std::min(frames, preEncodeCache);
    auto cache = MLMultiArray::make({1, melFeatures, kept}, MLMultiArrayDataType::float32);
    // The copy takes the chunk's tail: with 112 frames and 9 kept, source frames 103 to 111 become
    // cache frames 0 to 8.
    copyFrames(chunkMel, frames - kept, *cache, 0, kept, melFeatures);
    return cache;
}

Array StreamingNemotronMultilingualAsrManager::prependMelCache(const MLMultiArray& chunkMel) const {
    // The lock is held for the whole copy, so the stream's cache cannot be replaced by another
    // locked call while it is being read.
    const auto held = lock("prependMelCache");
    const auto& config = fields_->config;
    return prependMelCachePure(fields_->stream.melCache.get(), chunkMel, config.totalMelFrames, config.melFeatures,
                               config.preEncodeCache);
}

// The tail is only returned; the stream's own cache is left as it was, so storing it is up to the
// caller.
Array StreamingNemotronMultilingualAsrManager::extractMelCache(const MLMultiArray& chunkMel) const {
    const auto held = lock("extractMelCache");
    return extractMelCachePure(chunkMel, fields_->config.melFeatures, fields_->config.preEncodeCache);
}

// ---- Steps ---------------------------------------------------------------------------------

Array StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const MLMultiArray& decoderOut) {
    requireRank3(decoderOut, "decoder_out", true);
    // Only frame 0 is read, so the array must have at least one; further frames are ignored.
    requireFrame(decoderOut, 2, 0, "decoder_out");
    const std::int64_t width = decoderOut.shape()[1];
    auto slice = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    // Width runs along axis 1, so its stride separates neighbouring elements. The result is packed
    // and 32-bit even when the decoder gave padded or 16-bit output.
    readRun(decoderOut, 0, decoderOut.strides()[1], width, slice->dataAs<float>());
    return slice;
}

// Overwrites a buffer the caller owns, so one buffer can serve frame after frame without a new
// allocation.
void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MLMultiArray& buffer, const MLMultiArray& encoded,
                                                              std::int64_t timeIndex) {
    requireRank3(encoded, "encoded", true);
    requireFrame(encoded, 2, timeIndex, "encoded");
    const std::int64_t width = encoded.shape()[1];
    requireStepBuffer(buffer, width, "The encoder step buffer");
    // A frame is a column of [1, width, frames]. For a packed [1, 1024, 14] array and timeIndex 3
    // it starts at element 3 and steps by 14: 3, 17, 31 and so on.
    readRun(encoded, timeIndex * encoded.strides()[2], encoded.strides()[1], width, buffer.dataAs<float>());
}

Array StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    // These checks are repeated in fillEncoderStep, but are needed here first: shape()[1] sizes
    // the new array, and a bad index should fail before anything is allocated.
    requireRank3(encoded, "encoded", true);
    requireFrame(encoded, 2, timeIndex, "encoded");
    auto step = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
    fillEncoderStep(*step, encoded, timeIndex);
    return step;
}

// The projection has its axes the other way round from the encoder output, [1, frames, width],
// hence frame axis 1 here.
void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MLMultiArray& buffer, const MLMultiArray& projection,
                                                                  std::int64_t timeIndex) {
    requireRank3(projection, "encoder_proj", true);
    requireFrame(projection, 1, timeIndex, "encoder_proj");
    const std::int64_t width = projection.shape()[2];
    requireStepBuffer(buffer, width, "The projection step buffer");
    // For a packed [1, 14, 640] array, frame 3 starts at element 3 * 640 = 1920 and its elements
    // lie next to each other.
    readRun(projection, timeIndex * projection.strides()[1], projection.strides()[2], width, buffer.dataAs<float>());
}

Array StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MLMultiArray& projection,
                                                                      std::int64_t timeIndex) {
    // As in extractEncoderStep, the rank has to be known before shape()[2] can size the result.
    requireRank3(projection, "encoder_proj", true);
    requireFrame(projection, 1, timeIndex, "encoder_proj");
    auto step = MLMultiArray::make({1, 1, projection.shape()[2]}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*step, projection, timeIndex);
    return step;
}

// ---- Level-gate settings -------------------------------------------------------------------

float StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(const std::optional<std::string>& text) {
    // Unset, empty, malformed and out-of-range text all end in 0, so a caller cannot tell them
    // apart.
    if (!text || text->empty()) return 0.0f;
    // std::from_chars reads the C locale's form but takes no "+"; a sign before the number is
    // allowed once.
    const char* first = text->data();
    const char* last = first + text->size();
    // The length test guards the read of first[1]. For "+-0.1" or "++0.1" the plus is left in
    // place, so from_chars rejects the text instead of accepting a second sign.
    if (*first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') ++first;
    float value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole text must be the number: "0.01x" or a trailing space gives 0, as does a value
    // outside float's range.
    if (error != std::errc() || end != last) return 0.0f;
    // Both ends are excluded, so "1" gives 0. The comparisons are also false for the "nan" that
    // from_chars accepts, and "inf" fails the upper one.
    return value > 0.0f && value < 1.0f ? value : 0.0f;
}

std::int64_t StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(const std::optional<std::string>& text) {
    constexpr std::int64_t fallback = 2;
    if (!text || text->empty()) return fallback;
    const char* first = text->data();
    const char* last = first + text->size();
    // "+3" is read as 3. A lone "+" leaves nothing, which the next test catches before it looks at
    // a character.
    if (*first == '+') ++first;
    // One sign at most, then digits only.
    if (first == last || !(std::isdigit(static_cast<unsigned char>(*first)) || *first == '-')) return fallback;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return fallback;
    // "0" and "-3" parse but are below 1, so they give 2, just as "3x" or a number too large for
    // 64 bits does above.
    return value >= 1 ? value : fallback;
}

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
    // The static is set once, on the first call, safely across threads. Changing the environment
    // variable later has no effect in the same process.
    static const float threshold = parseVadRmsThreshold(platform::Environment::get("SONWRIGHT_VAD_RMS_THRESHOLD"));
    return threshold;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
    // Read once per process, like the threshold.
    static const std::int64_t chunks =
        parseVadHangoverChunks(platform::Environment::get("SONWRIGHT_VAD_HANGOVER_CHUNKS"));
    return chunks;
}

}  // namespace sonwright
