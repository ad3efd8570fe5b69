// The stateful flow language model: prefill and frame passes over the model's own state, and
// the half-precision copies that save, restore and clear it.

#include "sonwright/tts/pockettts/PocketTtsStateEngine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "coreml/Float16.hpp"
#include "coreml/MLFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

// Positions, pass sizes and buffer offsets are computed in 64-bit signed arithmetic, so a product
// such as tokens × width needs a cast only where it meets a container size.
constexpr std::int64_t cacheCapacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t embeddingWidth = PocketTtsConstants::embeddingDim;
constexpr std::int64_t prefillTokenCount = PocketTtsConstants::condPrefillMaxTokens;
constexpr std::size_t latentDim = PocketTtsConstants::latentDim;

PocketTTSError stateFailure(std::string message) { return PocketTTSError::processingFailed(std::move(message)); }

std::string keyName(int layer) { return "k_cache" + std::to_string(layer); }
std::string valueName(int layer) { return "v_cache" + std::to_string(layer); }

// A whole position in [0, capacity], else nothing: positions index the cache.
bool isCachePosition(float value) {
    // The upper bound is inclusive because a position is the next slot to write: a full cache
    // stands at exactly its capacity. NaN and infinities fail the first test, and 12.5 fails the
    // truncation test.
    return std::isfinite(value) && value == std::trunc(value) && value >= 0 &&
           value <= static_cast<float>(cacheCapacity);
}

// Stream formatting keeps the message short: 12.5 prints as "12.5", where std::to_string would
// give "12.500000".
std::string describe(float value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Scalars are passed to the model as one-element float32 arrays of shape {1}, including counts and
// positions that are whole numbers.
Array scalarArray(float value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    array->dataAs<float>()[0] = value;
    return array;
}

// A float32 array of `shape` holding the first `count` values of `source` (the rest zero).
Array arrayStartingWith(MLMultiArray::Shape shape, std::span<const float> source) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);  // zeros
    // The smaller of the two sizes bounds the copy, so a long source is cut off and a short or
    // empty one leaves zeros behind it.
    const auto count = std::min(source.size(), static_cast<std::size_t>(array->count()));
    if (count > 0) std::memcpy(array->dataAs<float>(), source.data(), count * sizeof(float));
    return array;
}

// Visits the four-dimensional layout in row-major order, calling `visit(n, offset)` for the
// n-th logical element at storage offset Σ index × stride.
template <typename Visit>
void walkStrided(const MLMultiArray& buffer, Visit&& visit) {
    // The caller must make sure the buffer has rank 4, since four shape and stride entries are
    // read without a check. With shape {1, 1, 2, 3} and strides {8, 8, 4, 1}, element n = 3 is the
    // first of the second row and lands at offset 4, stepping over the one padding slot at offset
    // 3.
    const auto& shape = buffer.shape();
    const auto& strides = buffer.strides();
    std::int64_t n = 0;
    for (std::int64_t a = 0; a < shape[0]; ++a) {
        for (std::int64_t b = 0; b < shape[1]; ++b) {
            for (std::int64_t c = 0; c < shape[2]; ++c) {
                const std::int64_t base = a * strides[0] + b * strides[1] + c * strides[2];
                for (std::int64_t d = 0; d < shape[3]; ++d) visit(n++, base + d * strides[3]);
            }
        }
    }
}

}  // namespace

PocketTtsStateError PocketTtsStateError::stateBufferMismatch(std::string name, std::int64_t expected,
                                                             std::int64_t actual) {
    // The text is built before the return statement because `name` is moved into the error there.
    std::string description = "State buffer " + name + " holds " + std::to_string(actual) + " elements, expected " +
                              std::to_string(expected);
    return {Kind::stateBufferMismatch, std::move(description), std::move(name), expected, actual};
}

PocketTtsStateError PocketTtsStateError::unsupportedStateLayout(std::string name) {
    std::string description = "State buffer " + name + " is not a float16 buffer the engine can copy";
    return {Kind::unsupportedStateLayout, std::move(description), std::move(name)};
}

PocketTtsStateError PocketTtsStateError::missingOutput(std::string name) {
    std::string description = "Stateful generate model returned no " + name + " output";
    return {Kind::missingOutput, std::move(description), std::move(name)};
}

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), layers_(layers) {
    // Both functions are needed: generate creates the state below, and prefill later runs against
    // that same state object, which is how conditioning written by one is seen by the other.
    if (!models_.prefill || !models_.generate) throw PocketTTSError::modelNotFound("PocketTTS state models not loaded");
    if (layers_ < 1) throw stateFailure("stateful engine needs at least one layer, got " + std::to_string(layers_));
    state_ = models_.generate->makeState();
}

PocketTtsStateEngine::~PocketTtsStateEngine() = default;

// Takes the mutex, so a caller waits for a running prefill or frame and never reads a position
// halfway through an operation.
float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Takes no lock: prefill() and generateFrame() call it with mutex_ already held, and locking that
// non-recursive mutex again on the same thread would be undefined. The cast loses nothing as long
// as the position is whole, which the checks on snapshot and reported positions keep true.
int PocketTtsStateEngine::currentPosition() const { return static_cast<int>(position_); }

void PocketTtsStateEngine::validateBuffer(const MLMultiArray& buffer, const std::string& name,
                                          std::int64_t expectedCount) {
    if (buffer.dataType() != MLMultiArrayDataType::float16) throw StateError::unsupportedStateLayout(name);
    if (buffer.count() != expectedCount) throw StateError::stateBufferMismatch(name, expectedCount, buffer.count());
}

bool PocketTtsStateEngine::isContiguous(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    if (shape.size() != strides.size()) return false;
    // Works from the last dimension outwards, where each stride must equal the product of the
    // sizes behind it. Shape {2, 3} needs strides {3, 1}; {4, 1} means padded rows and gives
    // false. A dimension of size 1 is held to the same rule, although its stride never affects an
    // address.
    std::int64_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

std::vector<float> PocketTtsStateEngine::readFloats(const MLMultiArray& array, std::int64_t count) {
    // An output may be larger than asked for, in which case only its first values are used; a
    // smaller one is refused before anything is read.
    if (array.count() < count) {
        throw stateFailure("model output holds " + std::to_string(array.count()) + " values, expected " +
                           std::to_string(count));
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    if (values.empty()) return values;
    // The raw copy is valid only when the elements are already float32 and lie without gaps.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataAs<float>(), values.size() * sizeof(float));
    } else {
        // float16 outputs are converted value by value; any other layout goes through values too.
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.value(i).floatValue();
    }
    return values;
}

void PocketTtsStateEngine::copyIntoBuffer(MLMultiArray& buffer, std::span<const std::uint16_t> values,
                                          const std::string& name) {
    // The number of values is the expected count, so after this check neither copy below can run
    // past the source or leave part of the buffer unwritten.
    validateBuffer(buffer, name, static_cast<std::int64_t>(values.size()));
    auto* data = reinterpret_cast<std::uint16_t*>(buffer.dataPointer());
    if (isContiguous(buffer.shape(), buffer.strides())) {
        if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(std::uint16_t));
    } else if (buffer.rank() == 4) {
        // The values are packed in row-major order while the buffer may have gaps: n counts
        // through the packed side and offset addresses the buffer. copyFromBuffer() uses the same
        // pairing the other way round, so a captured buffer can be written back unchanged.
        walkStrided(buffer, [&](std::int64_t n, std::int64_t offset) { data[offset] = values[static_cast<std::size_t>(n)]; });
    } else {
        throw StateError::unsupportedStateLayout(name);
    }
}

std::vector<std::uint16_t> PocketTtsStateEngine::copyFromBuffer(const MLMultiArray& buffer, const std::string& name) {
    // The buffer is compared with its own count, so only the element type can fail here.
    validateBuffer(buffer, name, buffer.count());
    const auto* data = reinterpret_cast<const std::uint16_t*>(buffer.dataPointer());
    std::vector<std::uint16_t> values(static_cast<std::size_t>(buffer.count()));
    if (isContiguous(buffer.shape(), buffer.strides())) {
        if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(std::uint16_t));
    } else if (buffer.rank() == 4) {
        walkStrided(buffer, [&](std::int64_t n, std::int64_t offset) { values[static_cast<std::size_t>(n)] = data[offset]; });
    } else {
        throw StateError::unsupportedStateLayout(name);
    }
    return values;
}

void PocketTtsStateEngine::writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name) {
    // The buffer is reached only inside the callback, and the check and the copy both happen
    // there.
    state_->withMultiArray(name, [&](MLMultiArray& buffer) { copyIntoBuffer(buffer, values, name); });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) {
    // The callback returns a vector that owns its values, so nothing refers to the state's memory
    // once the access ends.
    return state_->withMultiArray(name, [&](MLMultiArray& buffer) { return copyFromBuffer(buffer, name); });
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    const auto layers = static_cast<std::size_t>(layers_);
    // A snapshot with more layers than the engine is accepted and the extra ones are ignored; with
    // fewer, the loops below would index past the end.
    if (snapshot.kBuffers.size() < layers || snapshot.vBuffers.size() < layers) {
        throw stateFailure("state snapshot holds " +
                           std::to_string(std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size())) +
                           " layers, the model has " + std::to_string(layers_));
    }
    if (!isCachePosition(snapshot.position)) {
        throw stateFailure("state snapshot position " + describe(snapshot.position) +
                           " is not a whole position within the cache");
    }
    // Every buffer is checked before the first is written, so a bad snapshot leaves the state as it was.
    for (int i = 0; i < layers_; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // The pairs hold pointers to the snapshot's vectors, so checking a layer does not copy its
        // two large buffers.
        for (const auto& named : {std::pair{keyName(i), &snapshot.kBuffers[index]},
                                  std::pair{valueName(i), &snapshot.vBuffers[index]}}) {
            state_->withMultiArray(named.first, [&](MLMultiArray& buffer) {
                validateBuffer(buffer, named.first, static_cast<std::int64_t>(named.second->size()));
            });
        }
    }
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(i)], keyName(i));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(i)], valueName(i));
    }
    // Set after the last write, so the position changes only once every layer holds the snapshot's
    // data.
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // One zero buffer serves every write. An all-zero bit pattern is 0.0 in half precision, and
    // the write itself checks that the state buffer has exactly this many values.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(bufferCount), 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, keyName(i));
        writeStateBuffer(zeros, valueName(i));
    }
    position_ = 0;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    // The lock covers all the reads and the position, so no prefill or frame can fall between them
    // and the buffers match the position saved with them.
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(keyName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(valueName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, int tokenCount) {
    std::lock_guard lock(mutex_);
    if (tokenCount < 1) return;
    // The whole request is checked against the remaining capacity up front, before the first pass
    // writes to the state, rather than pass by pass.
    PocketTtsSynthesizer::validateKVCacheCapacity(currentPosition(), tokenCount);
    for (std::int64_t done = 0; done < tokenCount;) {
        // 300 tokens, for example, take two passes: 256, then the remaining 44.
        const std::int64_t chunk = std::min<std::int64_t>(tokenCount - done, prefillTokenCount);
        // Both the start and the length are clamped to the data given, so a list shorter than
        // tokenCount promises yields a short or empty span instead of reading past its end. For
        // the second pass of 300 tokens the start is 256 × 1024 = 262,144 and the length 44 × 1024
        // = 45,056.
        const auto start = std::min(flatConditioning.size(), static_cast<std::size_t>(done * embeddingWidth));
        const auto source = flatConditioning.subspan(
            start, std::min(flatConditioning.size() - start, static_cast<std::size_t>(chunk * embeddingWidth)));
        coreml::MLDictionaryFeatureProvider::Dictionary inputs;
        // The input has the same shape on every pass. A short pass is padded with zeros, and
        // "valid_len" carries the number of vectors that count.
        inputs.emplace("conditioning", arrayStartingWith({1, prefillTokenCount, embeddingWidth}, source));
        inputs.emplace("valid_len", scalarArray(static_cast<float>(chunk)));
        inputs.emplace("position", scalarArray(position_));
        const auto outputs = models_.prefill->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state_);
        float next = position_ + static_cast<float>(chunk);
        if (const auto reported = outputs->multiArray("new_position"); reported && reported->count() > 0) {
            next = reported->value(0).floatValue();
            // A reported position is checked before it is stored, because it becomes the
            // "position" input of the next pass and the base of later capacity checks.
            if (!isCachePosition(next)) {
                throw stateFailure("stateful prefill reported new_position " + describe(next) +
                                   ", not a whole position within the cache");
            }
        }
        // Updated after each pass, so the next pass continues where this one ended. If a later
        // pass throws, the position still covers the passes that completed.
        position_ = next;
        done += chunk;
    }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise) {
    std::lock_guard lock(mutex_);
    // Longer spans are allowed; only the first latentDim values of each are used below.
    if (sequence.size() < latentDim || noise.size() < latentDim) {
        throw stateFailure("stateful generate needs " + std::to_string(latentDim) + " sequence and noise values, got " +
                           std::to_string(sequence.size()) + " and " + std::to_string(noise.size()));
    }
    // A frame takes one cache position, so a full cache is refused before the model runs.
    PocketTtsSynthesizer::validateKVCacheCapacity(currentPosition(), 1);
    coreml::MLDictionaryFeatureProvider::Dictionary inputs;
    inputs.emplace("sequence", arrayStartingWith({1, 1, static_cast<std::int64_t>(latentDim)}, sequence.first(latentDim)));
    inputs.emplace("latent_init", arrayStartingWith({1, static_cast<std::int64_t>(latentDim)}, noise.first(latentDim)));
    inputs.emplace("position", scalarArray(position_));
    const auto outputs = models_.generate->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state_);
    const auto latent = outputs->multiArray("latent_final");
    if (!latent) throw StateError::missingOutput("latent_final");
    const auto eos = outputs->multiArray("is_eos");
    if (!eos || eos->count() < 1) throw StateError::missingOutput("is_eos");
    // Both outputs are read before the position moves, so a missing or short output throws with
    // position_ unchanged.
    Frame frame{readFloats(*latent, static_cast<std::int64_t>(latentDim)), eos->value(0).floatValue()};
    position_ += 1;
    return frame;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      int layers) {
    // The layer counts must be equal here, whereas reset() accepts surplus layers.
    if (static_cast<std::int64_t>(snapshot.layers.size()) != layers) {
        throw stateFailure("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                           " != model layer count " + std::to_string(layers));
    }
    const std::int64_t filled = snapshot.cacheSeqLen;
    // This bound also protects the conversion below: with at most 512 positions of 1024 values,
    // one half never exceeds the 524,288 values of a destination buffer.
    if (filled > cacheCapacity) {
        throw stateFailure("voice snapshot seqLen " + std::to_string(filled) + " exceeds capacity " +
                           std::to_string(cacheCapacity));
    }
    // Must come before the conversion to an unsigned size, which would turn a negative length into
    // a huge one.
    if (filled < 0) throw stateFailure("voice snapshot seqLen " + std::to_string(filled) + " is negative");
    const auto half = static_cast<std::size_t>(filled * snapshotWidth);
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        // Each layer's cache holds all its keys followed by all its values. With 125 filled
        // positions, half is 125 × 1024 = 128,000 and the cache must hold 256,000 floats.
        if (snapshot.layers[i].cache.size() != 2 * half) {
            throw stateFailure("voice snapshot layer " + std::to_string(i) + " has " +
                               std::to_string(snapshot.layers[i].cache.size()) + " floats, expected " +
                               std::to_string(2 * half));
        }
    }
    Fp16Snapshot result;
    for (const auto& layer : snapshot.layers) {
        // The buffers are made at full capacity because reset() requires the size of the state
        // buffer; positions beyond the filled ones stay zero.
        std::vector<std::uint16_t> keys(static_cast<std::size_t>(bufferCount), 0);
        std::vector<std::uint16_t> values(static_cast<std::size_t>(bufferCount), 0);
        coreml::convertFloatToHalf(layer.cache.data(), keys.data(), half);
        coreml::convertFloatToHalf(layer.cache.data() + half, values.data(), half);
        result.kBuffers.push_back(std::move(keys));
        result.vBuffers.push_back(std::move(values));
    }
    // The position comes from the first layer's offset, not from cacheSeqLen, and is not checked
    // here; reset() rejects one that is not whole or lies outside the cache. With no layers there
    // is no offset to read, so it is 0.
    result.position = layers > 0 ? static_cast<float>(snapshot.layers[0].offset) : 0.0F;
    return result;
}

}  // namespace sonwright
