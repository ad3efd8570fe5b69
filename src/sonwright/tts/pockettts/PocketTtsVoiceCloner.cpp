/*
 * Builds a voice from reference audio and moves voices to and from disk. The file form of cloning
 * decodes and resamples, then hands its samples to the sample form, which pads or cuts them to the
 * encoder's fixed input, runs the model, copies out the rows that cover real audio and, if a
 * projection is given, maps them into another speaker space. Saving and loading share a bare float
 * layout, so the row count is recovered from the file size alone. No voice data is kept between
 * calls.
 */
#include "sonwright/tts/pockettts/PocketTtsVoiceCloner.hpp"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "coreml/Float16.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLFeatureValue.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ops/Blas.hpp"
#include "sonwright/download/AssetDownloader.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"

namespace sonwright {

// Voice files are little-endian floats, written and read as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// The function-local static is built on first use, and the language makes that initialisation safe
// when several threads arrive together.
const AppLogger& pocketTtsVoiceClonerLogger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// 1024 × 32 = 32,768. Widening before the multiplication gives a std::size_t, which compares with
// vector sizes without a signed conversion.
constexpr std::size_t projectionCount =
    static_cast<std::size_t>(PocketTtsVoiceCloner::rowWidth) * PocketTtsVoiceCloner::latentWidth;

// The matrix products receive bare pointers and dimensions, so a short vector would be read past
// its end. This check establishes the size precondition that reproject leaves to its caller.
void requireProjectionSizes(const PocketTtsVoiceCloner::SpeakerProjection& projection) {
    const auto check = [](const char* name, std::size_t count) {
        if (count != projectionCount) {
            throw PocketTTSError::processingFailed("Speaker projection " + std::string(name) + " has " +
                                                   std::to_string(count) + " floats, expected " +
                                                   std::to_string(projectionCount));
        }
    };
    check("encoderRecoverPinv", projection.encoderRecoverPinv.size());
    check("targetProj", projection.targetProj.size());
}

}  // namespace

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const coreml::MLModel& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
    std::vector<float> samples;
    // The emptiness check sits inside the try, so its error also comes out under the "Failed to
    // load audio file" prefix.
    try {
        samples = AudioConverter(sampleRate).resampleAudioFile(audioFile);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
    // Called outside the try, so errors from the checks and the encoder keep their own messages
    // and are not reported as loading failures.
    return cloneVoice(samples, encoder, projection);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
    // Measured on the whole input, before any cut. The cast keeps the fraction: 12,000 samples
    // give 0.5 s and are refused, while 24,000 give exactly 1.0 s and pass.
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum 1.0s required)");
    }
    // Refused before the encoder runs, so a bad projection costs no prediction.
    if (projection) requireProjectionSizes(*projection);

    // Counts real samples only, at most 240,000, and later decides how many rows are kept. An
    // input of 300,000 samples is cut to its first 240,000.
    const auto n = std::min<std::size_t>(samples.size(), encoderInputSamples);
    pocketTtsVoiceClonerLogger().info("Encoding " + std::to_string(n) + " samples (" + oneDecimal(duration) +
                                      "s) padded/truncated to " + std::to_string(encoderInputSamples));
    auto audio = MLMultiArray::make({1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    float* input = audio->dataAs<float>();
    // Zeroing the whole buffer before the copy leaves silence after the last real sample, whatever
    // the new array held.
    std::fill_n(input, encoderInputSamples, 0.0F);
    std::copy_n(samples.data(), n, input);

    // The names "audio" and "conditioning" are the contract with the model and must match its
    // input and output names.
    const coreml::MLDictionaryFeatureProvider features({{"audio", coreml::MLFeatureValue(audio)}});
    const auto outputs = encoder.prediction(features);
    const auto conditioning = outputs->multiArray("conditioning");
    if (!conditioning || conditioning->count() == 0) {
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    }
    const auto& shape = conditioning->shape();
    // The rank test comes first, so the shape entries read here and below exist. A batch larger
    // than one is accepted, but only batch 0 is read.
    if (shape.size() != 3 || shape[0] < 1) {
        throw PocketTTSError::processingFailed("Encoder conditioning output has shape " +
                                               MLMultiArray::describeShape(shape) + ", expected [1, frames, " +
                                               std::to_string(rowWidth) + "]");
    }
    const std::int64_t frames = shape[1];
    const std::int64_t width = shape[2];
    // The prefill reads 1024 floats per row, projected or not.
    if (width != rowWidth) {
        throw PocketTTSError::processingFailed("Encoder conditioning rows have " + std::to_string(width) +
                                               " floats, expected " + std::to_string(rowWidth));
    }
    // Rounds up so that a partly filled last frame keeps its row: 24,000 samples are 12.5 frames
    // and give 13. A full 240,000 gives 125, which is also the most loadVoice accepts.
    const auto realFrames = static_cast<std::int64_t>((n + frameSize - 1) / frameSize);
    // The encoder may return fewer rows than the audio calls for, and rows beyond its output must
    // not be read.
    const std::int64_t used = std::min(realFrames, frames);
    pocketTtsVoiceClonerLogger().info("Encoded to " + std::to_string(frames) + " frames, using " +
                                      std::to_string(used));

    auto rows = extractConditioning(*conditioning, used, width);
    // extractConditioning signals an array that is too small by returning no rows. Here that
    // becomes an error instead of an empty voice.
    if (static_cast<std::int64_t>(rows.size()) != used * width) {
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(rows.size()) +
                                               ", expected " + std::to_string(used * width));
    }
    // Projected rows keep the count and the 1024 width, so `used` still describes them.
    if (projection) rows = reproject(rows, used, *projection);
    return PocketTtsVoiceData{std::move(rows), used, std::nullopt};
}

std::vector<float> PocketTtsVoiceCloner::extractConditioning(const MLMultiArray& array, std::int64_t frames,
                                                             std::int64_t embDim) {
    if (frames <= 0 || embDim <= 0 || array.count() == 0) return {};
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::int64_t count = frames * embDim;
    // Strides count elements, not bytes. These defaults describe packed rows and hold for arrays
    // of fewer than three dimensions; otherwise the array's own strides replace them. With a frame
    // stride of 1088, for example, row 2 starts at element 2176 and the 64 padding values after
    // each row are skipped.
    std::int64_t frameStride = embDim;
    std::int64_t elementStride = 1;
    if (strides.size() >= 3) {
        // A larger array is fine, since only its leading rows and columns are read. A smaller one
        // is refused before any pointer is formed from the strides.
        if (shape[1] < frames || shape[2] < embDim) return {};
        frameStride = strides[1];
        elementStride = strides[2];
    } else if (array.count() < count) {
        return {};
    }
    const bool contiguous = elementStride == 1 && frameStride == embDim;

    // The result is appended row by row rather than zero-filled first: it is written once.
    std::vector<float> result;
    // Reserving the full size keeps the appends below from reallocating.
    result.reserve(static_cast<std::size_t>(count));
    const auto width = static_cast<std::size_t>(embDim);
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16: {
            // Contiguous or padded rows are widened a row at a time (vectorised), through a row
            // buffer that stays in cache; other layouts are gathered into it first.
            const auto* half = reinterpret_cast<const std::uint16_t*>(array.dataAs<coreml::Float16>());
            // Stays empty when elements are adjacent, because the converter then reads straight
            // from the array.
            std::vector<std::uint16_t> gathered(elementStride == 1 ? 0 : width);
            std::vector<float> row(width);
            for (std::int64_t i = 0; i < frames; ++i) {
                const std::uint16_t* source = half + i * frameStride;
                if (elementStride != 1) {
                    // The converter takes consecutive values, so spread-out ones are packed first:
                    // with an element stride of 2, value j comes from source[2j].
                    for (std::size_t j = 0; j < width; ++j) gathered[j] = source[static_cast<std::int64_t>(j) * elementStride];
                    source = gathered.data();
                }
                coreml::convertHalfToFloat(source, row.data(), width);
                result.insert(result.end(), row.begin(), row.end());
            }
            break;
        }
        case MLMultiArrayDataType::float32: {
            const float* single = array.dataAs<float>();
            // Packed rows form a single run, so one copy replaces the loop over rows.
            if (contiguous) {
                result.assign(single, single + count);
                break;
            }
            for (std::int64_t i = 0; i < frames; ++i) {
                const float* source = single + i * frameStride;
                // Padded rows are still unbroken inside, so each is copied whole, and only the
                // gaps between them are stepped over.
                if (elementStride == 1) {
                    result.insert(result.end(), source, source + embDim);
                    continue;
                }
                for (std::int64_t j = 0; j < embDim; ++j) result.push_back(source[j * elementStride]);
            }
            break;
        }
        default: {
            // Other element types are converted value by value rather than reinterpreted.
            std::vector<std::int64_t> index(std::max<std::size_t>(array.rank(), 1), 0);
            for (std::int64_t i = 0; i < frames; ++i) {
                for (std::int64_t j = 0; j < embDim; ++j) {
                    if (strides.size() >= 3) {
                        // index[0] stays 0, which selects batch 0. The multi-dimensional lookup
                        // leaves the strides to the array.
                        index[1] = i;
                        index[2] = j;
                        result.push_back(array.value(std::span<const std::int64_t>(index)).floatValue());
                    } else {
                        // Without three dimensions the rows are taken as packed, so row 2, column
                        // 5 at width 1024 is flat element 2053.
                        result.push_back(array.value(i * embDim + j).floatValue());
                    }
                }
            }
            break;
        }
    }
    return result;
}

std::vector<float> PocketTtsVoiceCloner::reproject(std::span<const float> conditioning, std::int64_t frames,
                                                   const SpeakerProjection& projection) {
    std::vector<float> result(static_cast<std::size_t>(frames * rowWidth));
    // Zero frames give an empty result without calling BLAS.
    if (frames <= 0) return result;
    // Must precede the products, which are meant to run on the calling thread.
    coreml::holdBlasToOneThread();
    // Holds 32 floats per frame: 13 frames need 416 here and 13,312 in the result. Both products
    // pass a beta of 0, so they overwrite their output instead of adding to it. The two matrices
    // share one row-major layout with a leading dimension of 32; only the second is transposed in
    // the call.
    std::vector<float> latent(static_cast<std::size_t>(frames * latentWidth));
    const int m = static_cast<int>(frames);
    // L = C × P: [frames × 1024] × [1024 × 32].
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, latentWidth, rowWidth, 1.0F, conditioning.data(),
                rowWidth, projection.encoderRecoverPinv.data(), latentWidth, 0.0F, latent.data(), latentWidth);
    // R = L × Tᵀ: [frames × 32] × [32 × 1024].
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, rowWidth, latentWidth, 1.0F, latent.data(), latentWidth,
                projection.targetProj.data(), latentWidth, 0.0F, result.data(), rowWidth);
    return result;
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    // Only the prompt floats are stored; promptLength and any snapshot are not. Thirteen rows take
    // 53,248 bytes.
    const auto byteCount = voice.audioPrompt.size() * sizeof(float);
    // Written beside the target and renamed over it: a failed write never leaves half a voice.
    AssetDownloader::defaultDataWriter(std::string(reinterpret_cast<const char*>(voice.audioPrompt.data()), byteCount),
                                       file);
    pocketTtsVoiceClonerLogger().info("Saved voice to " + file.filename().string() + " (" +
                                      std::to_string(byteCount / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
    const FileBytes bytes = readWholeFile(file);
    // Integer division drops one to three stray bytes at the end.
    const std::size_t floatCount = bytes.size / sizeof(float);
    // The first test is needed because an empty file has 0 floats, and 0 % 1024 would pass as
    // whole rows. A file of 53,248 bytes holds 13,312 floats, or 13 rows.
    if (bytes.size < sizeof(float) || floatCount % rowWidth != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size) +
                                               " bytes (not divisible by embedding dim 1024)");
    }
    const auto frames = static_cast<std::int64_t>(floatCount / rowWidth);
    // Checked before the float vector is allocated; the limit of 125 rows equals 512,000 bytes.
    if (frames > maxVoiceFrames) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 125)");
    }
    std::vector<float> values(floatCount);
    // The length comes from the float count, not the file size, so stray trailing bytes cannot
    // overrun the vector. Copying bytes also needs no float alignment in the source buffer.
    if (!values.empty()) std::memcpy(values.data(), bytes.data.get(), floatCount * sizeof(float));
    pocketTtsVoiceClonerLogger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) +
                                      " frames (" + std::to_string(bytes.size / 1024) + " KB)");
    return PocketTtsVoiceData{std::move(values), frames, std::nullopt};
}

}  // namespace sonwright
