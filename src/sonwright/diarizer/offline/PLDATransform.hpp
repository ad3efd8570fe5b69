#pragma once
// Projects 256-value speaker embeddings into the 128-value PLDA space ("rho" vectors) with
// the PLDA projection model, and carries the PLDA psi vector that VBx reads.
//
//     PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
//     auto rho = plda.transform(embeddings);          // one row of 128 per embedding, in order
//
// Model interface: input "embedding" Float32 [n, 256], n = 1 … 32 (no padding to 32); output
// "rho", n rows of 128 values (any numeric type, converted).
//
// A value record; copies share the model and a pool that holds only the all-zero warm-up
// input, so copies may transform concurrently.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class ANEMemoryOptimizer;

struct PLDATransform {
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    // The most embeddings sent to the model in one prediction.
    static constexpr std::int64_t maxBatchSize = 32;

    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    // As loaded; not checked against rhoDimension.
    std::vector<double> psi;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    AppLogger logger{"OfflinePLDA"};

    // Throws OfflineDiarizationError modelNotLoaded ("PldaRho") for a null model.
    PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    // The rho vectors of `embeddings`, in input order, through one zero-input warm-up and
    // predictions of up to 32 embeddings; nothing at all for an empty list. Throws
    // OfflineDiarizationError invalidConfiguration ("Expected 256-dim embeddings, got N") for
    // the first embedding of another length, before any prediction; processingFailed when the
    // model gives no "rho" array ("PldaRho model did not produce rho output") or fewer than
    // n × 128 values; DiarizerError memoryAllocationFailed; the model's errors unchanged;
    // CancellationError when `stop` is requested between batches.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               std::stop_token stop = {}) const;

    // One embedding's rho vector, warm-up included. Throws invalidConfiguration ("Expected
    // 256-dim embedding, got N") and the errors above.
    std::vector<double> transformOne(std::span<const float> embedding) const;

    // Cosine similarity of two rho vectors; 0.0 when the first is not 128 long, the lengths
    // differ or a vector has no length.
    static double score(std::span<const double> a, std::span<const double> b);

    const std::vector<double>& phiParameters() const { return psi; }

private:
    void performWarmup() const;
    // Up to maxBatchSize embeddings of 256 values -> their rho rows.
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch) const;
};

}  // namespace sonwright
