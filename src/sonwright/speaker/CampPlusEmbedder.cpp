/*
 * Turns audio into an embedding scaled to unit length, and compares two embeddings by their dot
 * product. The file overload resamples and passes the samples on; the sample overload runs the
 * preprocessor, feeds its features to the network and normalizes the output. cosine depends on
 * that normalization, since it does not divide by the lengths.
 */
#include "sonwright/speaker/CampPlusEmbedder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/shared/AudioConverter.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr float sampleScale = 32768.0f;    // the models take 16-bit sample values
constexpr float smallestLength = 1e-9f;    // below it the embedding is taken as all zeros

}  // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

std::unique_ptr<CampPlusEmbedder> CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
    return std::make_unique<CampPlusEmbedder>(CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioFile) {
    // Kept in a named local because the span below only points into it.
    const auto samples = AudioConverter().resampleAudioFile(audioFile);
    return embed(std::span<const float>(samples));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    // Held across both predictions, so one embedder handles one clip at a time. Files are
    // resampled outside the lock.
    std::lock_guard lock(mutex_);
    // Preprocessor: "waveform" float32 [1, N], the samples times 32768 → "features", handed
    // to the network as "feats" untouched → "embedding" of any shape, read flat.
    auto waveform = MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    // A sample of 0.5 becomes 16384.
    std::transform(audio.begin(), audio.end(), waveform->dataAs<float>(), [](float sample) { return sample * sampleScale; });
    const auto preprocessed = models_.preprocessor()->prediction(coreml::MLDictionaryFeatureProvider{{"waveform", waveform}});
    const auto features = preprocessed->multiArray("features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    const auto embedded = models_.model()->prediction(coreml::MLDictionaryFeatureProvider{{"feats", features}});
    const auto embedding = embedded->multiArray("embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    std::vector<float> values(static_cast<std::size_t>(embedding->count()));
    // An output without elements is returned as an empty vector, with nothing to copy or scale.
    if (values.empty()) return values;
    // A raw copy is right only for float32 elements lying side by side. Other types or layouts are
    // read one by one by flat index and converted.
    if (embedding->dataType() == MLMultiArrayDataType::float32 && embedding->isContiguous()) {
        std::memcpy(values.data(), embedding->dataPointer(), values.size() * sizeof(float));
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = embedding->value(static_cast<std::int64_t>(i)).floatValue();
        }
    }
    float squares = 0;
    for (const float value : values) squares += value * value;
    const float length = std::sqrt(squares);
    // The lower limit on the divisor keeps an all-zero embedding at zeros instead of NaN from 0/0.
    // Normally {3, 4} has length 5 and becomes {0.6, 0.8}.
    const float divisor = length <= smallestLength ? smallestLength : length;
    for (float& value : values) value /= divisor;
    return values;
}

// Equals the cosine only for unit-length inputs, as embed returns them: {0.6, 0.8} and {1, 0} give
// 0.6. Elements beyond the shorter input are ignored, and an empty input gives 0. The sum is not
// clamped, so rounding can take it slightly past 1.
float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    const auto count = std::min(a.size(), b.size());
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace sonwright
