/*
 * Turns speaker embeddings into rho rows by way of a model prediction, and compares two such rows
 * by cosine. transform checks every length first, runs performWarmup, then walks the list in
 * slices and lets transformBatch fill one input array and cut the flat model output back into
 * rows. transformOne is the same path with a list of one. The steps share the model and the buffer
 * pool, but a batch never leaves its data in that pool.
 */
#include "sonwright/diarizer/offline/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/shared/ANEMemoryOptimizer.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/MLMultiArrayExtensions.hpp"
#include "sonwright/shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArrayDataType;

constexpr const char* inputName = "embedding";
constexpr const char* outputName = "rho";

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<coreml::MLModel> model, std::vector<double> psiValues)
    : pldaRhoModel(std::move(model)), psi(std::move(psiValues)), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    // The member is tested because the parameter has already been moved from at this point.
    if (!pldaRhoModel) throw OfflineDiarizationError::modelNotLoaded("PldaRho");
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    // Returning here also skips the warm-up, so an empty list costs no prediction.
    if (embeddings.empty()) return {};
    // All lengths are checked before any copying because transformBatch copies each embedding
    // whole to its row start; a longer one would run into the next row or past the end of the
    // array.
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
        }
    }
    performWarmup();
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const std::span<const std::vector<float>> all(embeddings);
    // The last slice holds the remainder: 70 embeddings go out as 32, 32 and 6.
    for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
        // The warm-up has already run when this is first tested, and a prediction under way is not
        // interrupted, so cancelling takes effect at the next slice boundary.
        if (stop.stop_requested()) throw CancellationError();
        const auto count = std::min<std::size_t>(maxBatchSize, all.size() - start);
        auto batch = transformBatch(all.subspan(start, count));
        std::move(batch.begin(), batch.end(), std::back_inserter(rows));
    }
    return rows;
}

std::vector<double> PLDATransform::transformOne(std::span<const float> embedding) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    // One embedding gives exactly one row or an exception, so front() has an element to return. No
    // stop token is passed, so this call cannot be cancelled.
    return transform({std::vector<float>(embedding.begin(), embedding.end())}).front();
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0.0;
    double dot = 0.0;
    double normA = 0.0;
    double normB = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        normA += a[i] * a[i];
        normB += b[i] * b[i];
    }
    const double denominator = std::sqrt(normA) * std::sqrt(normB);
    // The comparison is also false for a NaN denominator, so a vector with a NaN in it scores 0.0,
    // as an all-zero one does.
    return denominator > 0.0 ? dot / denominator : 0.0;
}

// Runs one prediction on zeros and discards the result. A failure is only logged, since the real
// batches do not depend on it and report their own errors.
void PLDATransform::performWarmup() const {
    try {
        auto input = memoryOptimizer->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                      {1, embeddingDimension}, MLMultiArrayDataType::float32);
        resetData(*input, 0.0f);
        prefetchToNeuralEngine(*input);
        const ZeroCopyDiarizerFeatureProvider features({{inputName, coreml::MLFeatureValue(input)}});
        (void)pldaRhoModel->prediction(features);
    } catch (const std::exception& error) {
        logger.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> batch) const {
    const auto n = static_cast<std::int64_t>(batch.size());
    // A new array per batch, rather than a pooled one, keeps concurrent transforms from writing
    // over each other's rows.
    auto input = memoryOptimizer->createAlignedArray({n, embeddingDimension}, MLMultiArrayDataType::float32);
    // Rows of 256 are whole tiles, but the strides say where each row starts.
    float* data = input->dataAs<float>();
    const std::int64_t rowStride = input->strides()[0];
    for (std::int64_t i = 0; i < n; ++i) {
        std::copy(batch[static_cast<std::size_t>(i)].begin(), batch[static_cast<std::size_t>(i)].end(),
                  data + i * rowStride);
    }
    const ZeroCopyDiarizerFeatureProvider features({{inputName, coreml::MLFeatureValue(input)}});
    prefetchToNeuralEngine(*input);
    const auto outputs = pldaRhoModel->prediction(features);
    const auto rho = outputs->multiArray(outputName);
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const std::int64_t needed = n * rhoDimension;
    // Only a shortfall is rejected; the shape itself is not examined, and rows are cut from the
    // values in sequence. Six embeddings need 6 × 128 = 768 values.
    if (rho->count() < needed) {
        throw OfflineDiarizationError::processingFailed("PldaRho output " + rho->description() + " holds " +
                                                        std::to_string(rho->count()) + " values, fewer than the " +
                                                        std::to_string(needed) + " of " + std::to_string(n) +
                                                        " embeddings");
    }
    std::vector<float> values(static_cast<std::size_t>(needed));
    readFloats(*rho, values);
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const auto begin = values.begin() + i * rhoDimension;
        // Row i takes values i × 128 up to (i + 1) × 128, widened from float to double for the
        // clustering arithmetic.
        rows[static_cast<std::size_t>(i)].assign(begin, begin + rhoDimension);
    }
    return rows;
}

}  // namespace sonwright
