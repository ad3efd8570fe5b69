/*
 * Refines an initial clustering of rho vectors by variational Bayes and, if the resulting speaker
 * count breaks given bounds, replaces the labels by k-means. refine flattens the features, turns
 * the initial labels into a T × S table of responsibilities and passes both to runVBx, which
 * alternates between speaker models and responsibilities until the evidence bound settles. The
 * table then becomes rows and hard labels. applyConstraints works on a finished output, so it has
 * to come after refine. Tables are row-major throughout: T frames, S speakers, D feature
 * dimensions.
 */
#include "sonwright/diarizer/offline/VBxClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "coreml/mil/ThreadPool.hpp"
#include "coreml/mil/ops/Blas.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/diarizer/offline/KMeansClustering.hpp"
#include "sonwright/diarizer/offline/OfflineProfiling.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

const AppLogger& constraintLogger() {
    static const AppLogger instance("OfflineVBx");
    return instance;
}

constexpr double logTwoPi = 1.8378770664093453;
// Products above this many floating-point operations are cut into blocks on the thread pool.
constexpr double minimumBlockFlops = 4e6;

// C[m × n] = op(A) · op(B), row-major, in double precision. OpenBLAS runs on one thread;
// large products are split along the larger output axis over the runtime's pool.
void parallelDgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, const double* a,
                   std::int64_t lda, const double* b, std::int64_t ldb, double* c, std::int64_t ldc) {
    if (m == 0 || n == 0) return;
    // The zero factor on C makes BLAS overwrite it, so the output's previous contents do not
    // matter.
    const auto call = [&](std::int64_t rows, std::int64_t cols, const double* pa, const double* pb, double* pc) {
        cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                    static_cast<int>(rows), static_cast<int>(cols), static_cast<int>(k), 1.0, pa, static_cast<int>(lda),
                    pb, static_cast<int>(ldb), 0.0, pc, static_cast<int>(ldc));
    };
    auto& pool = coreml::ThreadPool::shared();
    const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(std::max<std::int64_t>(k, 1));
    const bool byColumns = m <= n;
    const std::int64_t extent = byColumns ? n : m;
    const std::int64_t align = 8;
    // The block count is limited by the threads, counting the caller, by the work and by the axis
    // length. With m = 10000, n = 10 and k = 128 the product costs 25.6 million operations, so at
    // most 6 blocks are cut; below 8 million it stays a single call.
    const std::int64_t blocks = std::min({static_cast<std::int64_t>(pool.workerCount() + 1),
                                          static_cast<std::int64_t>(flops / minimumBlockFlops), extent / align});
    if (blocks < 2) {
        call(m, n, a, b, c);
        return;
    }
    // Rounded up twice, first so that the blocks cover the axis and then to a multiple of 8. An
    // extent of 10000 in 6 blocks gives 1667, then 1672.
    const std::int64_t grain = ((extent + blocks - 1) / blocks + align - 1) / align * align;
    pool.parallelFor(extent, grain, [&](std::int64_t begin, std::int64_t end) {
        if (byColumns) {
            // A column of op(B) is a row of B when B is transposed, hence the two offsets. Each
            // block writes its own columns of C, so the blocks need no locking.
            call(m, end - begin, a, transB ? b + begin * ldb : b + begin, c + begin);
        } else {
            call(end - begin, n, transA ? a + begin : a + begin * lda, b, c + begin * ldc);
        }
    });
}

// Each row of the T × S table divided by its sum; a row whose sum is not a positive finite
// number becomes uniform.
void normaliseRows(std::vector<double>& table, std::int64_t rows, std::int64_t columns) {
    for (std::int64_t t = 0; t < rows; ++t) {
        double* row = table.data() + t * columns;
        double sum = 0.0;
        for (std::int64_t s = 0; s < columns; ++s) sum += row[s];
        // A NaN sum fails the first test and an infinite one the second, so neither can spread
        // through the table.
        if (sum > 0.0 && std::isfinite(sum)) {
            for (std::int64_t s = 0; s < columns; ++s) row[s] /= sum;
        } else {
            std::fill(row, row + columns, 1.0 / static_cast<double>(columns));
        }
    }
}

// Column sums of the T × S table divided by their total (uniform when that is not a
// positive finite number).
std::vector<double> priorsOf(const std::vector<double>& gamma, std::int64_t rows, std::int64_t columns) {
    std::vector<double> sums(static_cast<std::size_t>(columns), 0.0);
    for (std::int64_t t = 0; t < rows; ++t) {
        for (std::int64_t s = 0; s < columns; ++s) sums[static_cast<std::size_t>(s)] += gamma[static_cast<std::size_t>(t * columns + s)];
    }
    double total = 0.0;
    for (double value : sums) total += value;
    if (total > 0.0 && std::isfinite(total)) {
        for (double& value : sums) value /= total;
    } else {
        std::fill(sums.begin(), sums.end(), 1.0 / static_cast<double>(columns));
    }
    return sums;
}

}  // namespace

// Rows are labelled by their position, so initialClusters has to follow the order of rhoFeatures.
VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const auto T = static_cast<std::int64_t>(rhoFeatures.size());
    if (T == 0) return {};
    const auto D = static_cast<std::int64_t>(rhoFeatures.front().size());
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return {};
    }
    const OfflineProfiling::Interval interval("VBx Clustering Algorithm");
    std::vector<double> phi = pldaTransform.psi;
    if (static_cast<std::int64_t>(phi.size()) != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                       std::to_string(D) + "); falling back to identity");
        // Without this, runVBx would index phi by a dimension it does not have. Ones give every
        // dimension equal weight.
        phi.assign(static_cast<std::size_t>(D), 1.0);
    }
    std::map<std::int64_t, std::int64_t> histogram;
    for (auto label : initialClusters) ++histogram[label];
    // S counts distinct labels, not the highest label plus one, and is 1 when no labels are given.
    // It is fixed from here on: refinement can empty a speaker but never add one.
    const auto S = std::max<std::int64_t>(1, static_cast<std::int64_t>(histogram.size()));
    std::string table = "[";
    for (const auto& [label, count] : histogram) {
        table += (table.size() > 1 ? ", " : "") + std::to_string(label) + ": " + std::to_string(count);
    }
    logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + table + "]");

    std::vector<double> X(static_cast<std::size_t>(T * D), 0.0);
    for (std::int64_t t = 0; t < T; ++t) {
        const auto& row = rhoFeatures[static_cast<std::size_t>(t)];
        // D comes from the first row; a shorter row keeps zeros at its end and a longer one is
        // cut, so every frame fills exactly D values.
        std::copy_n(row.begin(), std::min<std::int64_t>(D, static_cast<std::int64_t>(row.size())), X.begin() + t * D);
    }
    std::vector<double> gamma0(static_cast<std::size_t>(T * S), initialClusters.empty() ? 1.0 / static_cast<double>(S) : 0.0);
    if (!initialClusters.empty()) {
        for (std::int64_t t = 0; t < T && t < static_cast<std::int64_t>(initialClusters.size()); ++t) {
            // Labels numbered from 0 without gaps keep their own column. Others are clamped into
            // the table: labels 0, 1 and 5 give S = 3, and 5 lands in column 2. Frames beyond the
            // end of the label list keep a zero row, which runVBx turns uniform.
            const auto label = std::clamp<std::int64_t>(initialClusters[static_cast<std::size_t>(t)], 0, S - 1);
            gamma0[static_cast<std::size_t>(t * S + label)] = 1.0;
        }
    }

    Run run;
    try {
        run = runVBx(X, T, D, phi, gamma0, S, config.vbx.maxIterations, config.vbx.convergenceTolerance,
                     config.clustering.warmStartFa, config.clustering.warmStartFb, initSmoothing);
    } catch (const ASRError& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // The warm start itself becomes the answer, with equal weights and no bounds recorded.
        // runVBx received its own copy of gamma0, so the table is still intact here.
        run = {gamma0, std::vector<double>(static_cast<std::size_t>(S), 1.0 / static_cast<double>(S)), {}};
    }

    auto rows = reshapeGamma(run.gamma, T, S);
    std::vector<std::int64_t> labels;
    labels.reserve(rows.size());
    for (const auto& row : rows) {
        // On a tie the lowest speaker index wins, so a uniform row is labelled 0.
        labels.push_back(static_cast<std::int64_t>(std::max_element(row.begin(), row.end()) - row.begin()));
    }
    if (!run.pi.empty()) {
        const auto [low, high] = std::minmax_element(run.pi.begin(), run.pi.end());
        logger.debug("VBx mixture weights – min: " + NumberText::shortest(*low) + ", max: " + NumberText::shortest(*high) +
                     ", count: " + std::to_string(run.pi.size()));
    }
    // numClusters is the number of columns, including speakers that ended up with no frame.
    return {.gamma = std::move(rows),
            .pi = std::move(run.pi),
            .hardClusters = {std::move(labels)},
            .centroids = {},
            .numClusters = S,
            .elbos = std::move(run.elbos)};
}

// Each pass rebuilds the speaker models from gamma, rescores all frames against them, and then
// updates gamma and pi. With maxIterations at 0 the smoothed start and uniform priors come back
// with no bounds. Fb is a divisor and must not be zero.
VBxClustering::Run VBxClustering::runVBx(const std::vector<double>& features, std::int64_t T, std::int64_t D,
                                         std::vector<double> phi, std::vector<double> gamma, std::int64_t S,
                                         std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                         double smoothing) const {
    for (const auto& [name, size] : {std::pair{"VBx frame count", T}, std::pair{"VBx speaker count", S},
                                     std::pair{"VBx feature dimension", D}}) {
        // These sizes are narrowed to int for the BLAS calls, so a larger one has to be refused
        // beforehand.
        if (size > blasSizeLimit) throw ASRError::processingFailed(std::string(name) + " exceeds supported range");
    }
    coreml::holdBlasToOneThread();
    const auto tS = static_cast<std::size_t>(T * S);
    const auto sD = static_cast<std::size_t>(S * D);

    // A softmax softens the one-hot start so that frames can still change speaker. With smoothing
    // 2, a row of 1 and 0 becomes about 0.88 and 0.12; 0 makes each row uniform, and a negative
    // value skips the step.
    if (smoothing >= 0.0) {
        for (std::int64_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * S;
            double peak = -INFINITY;
            for (std::int64_t s = 0; s < S; ++s) peak = std::max(peak, row[s] * smoothing);
            double sum = 0.0;
            for (std::int64_t s = 0; s < S; ++s) sum += (row[s] = std::exp(row[s] * smoothing - peak));
            if (sum > 0.0 && std::isfinite(sum)) {
                for (std::int64_t s = 0; s < S; ++s) row[s] /= sum;
            } else {
                std::fill(row, row + S, 1.0 / static_cast<double>(S));
            }
        }
    }
    // Needed when smoothing was skipped, since a row may then be all zeros or not sum to 1.
    normaliseRows(gamma, T, S);
    std::vector<double> pi(static_cast<std::size_t>(S), 1.0 / static_cast<double>(S));

    // The floor keeps the square roots below real.
    for (double& value : phi) value = std::max(value, 1e-12);
    std::vector<double> rho(features.size());
    std::vector<double> G(static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) {
        double squares = 0.0;
        for (std::int64_t d = 0; d < D; ++d) {
            const double x = features[static_cast<std::size_t>(t * D + d)];
            rho[static_cast<std::size_t>(t * D + d)] = x * std::sqrt(phi[static_cast<std::size_t>(d)]);
            squares += x * x;
        }
        // The log density of the frame under a standard normal. It is the same for all speakers,
        // so it cancels when a row is normalised and affects only the evidence.
        G[static_cast<std::size_t>(t)] = -0.5 * (static_cast<double>(D) * logTwoPi + squares);
    }

    const double ratio = Fa / Fb;
    std::vector<double> Ns(static_cast<std::size_t>(S)), invL(sD), alpha(sD), c(static_cast<std::size_t>(S));
    std::vector<double> logp(tS), lpi(static_cast<std::size_t>(S)), ones(static_cast<std::size_t>(T), 1.0);
    std::vector<double> elbos;
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        // Multiplying by a vector of ones sums each column: Ns is the soft number of frames each
        // speaker holds.
        cblas_dgemv(CblasRowMajor, CblasTrans, static_cast<int>(T), static_cast<int>(S), 1.0, gamma.data(),
                    static_cast<int>(S), ones.data(), 1, 0.0, Ns.data(), 1);
        for (std::int64_t s = 0; s < S; ++s) {
            for (std::int64_t d = 0; d < D; ++d) {
                // The posterior variance shrinks as a speaker gains frames: ratio 0.5, 10 frames
                // and phi 2 give 1 / 11, about 0.09, while a speaker without frames stays at the
                // prior's 1.
                const double denominator = 1.0 + ratio * Ns[static_cast<std::size_t>(s)] * phi[static_cast<std::size_t>(d)];
                invL[static_cast<std::size_t>(s * D + d)] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        }
        // alpha = ratio · invL ⊙ (gammaᵀ · rho)
        parallelDgemm(true, false, S, D, T, gamma.data(), S, rho.data(), D, alpha.data(), D);
        // The product left weighted feature sums in alpha; scaling by the variance makes them
        // posterior means, pulled towards zero for speakers with few frames.
        for (std::size_t k = 0; k < sD; ++k) alpha[k] *= ratio * invL[k];
        for (std::int64_t s = 0; s < S; ++s) {
            double sum = 0.0;
            for (std::int64_t d = 0; d < D; ++d) {
                const auto k = static_cast<std::size_t>(s * D + d);
                sum += (alpha[k] * alpha[k] + invL[k]) * phi[static_cast<std::size_t>(d)];
            }
            // A term for each speaker that offsets large means and uncertain models, so that the
            // dot product alone does not decide the score.
            c[static_cast<std::size_t>(s)] = -0.5 * sum;
        }
        // logp = Fa · (rho · alphaᵀ + c + G)
        parallelDgemm(false, true, T, S, D, rho.data(), D, alpha.data(), D, logp.data(), S);
        // The floor keeps the logarithm finite for a speaker whose prior has fallen to zero; its
        // penalty stops at about −18.4. pi is still that of the previous pass, or uniform in the
        // first.
        for (std::int64_t s = 0; s < S; ++s) lpi[static_cast<std::size_t>(s)] = std::log(std::max(pi[static_cast<std::size_t>(s)], 1e-8));
        double evidence = 0.0;
        for (std::int64_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * S;
            const double* scores = logp.data() + t * S;
            double peak = -INFINITY;
            for (std::int64_t s = 0; s < S; ++s) {
                // logp holds just the dot products; the remaining terms are added here, so the
                // large table is traversed once.
                row[s] = Fa * (scores[s] + c[static_cast<std::size_t>(s)] + G[static_cast<std::size_t>(t)]) + lpi[static_cast<std::size_t>(s)];
                peak = std::max(peak, row[s]);
            }
            double z = 0.0;
            // Subtracting the peak avoids underflow. Scores of −1000 and −1001 would both become
            // 0; instead they give 1 and 0.368, so z is 1.368, the row is 0.73 and 0.27, and the
            // evidence gains −1000 + 0.313.
            for (std::int64_t s = 0; s < S; ++s) z += (row[s] = std::exp(row[s] - peak));
            if (z > 0.0 && std::isfinite(z)) {
                for (std::int64_t s = 0; s < S; ++s) row[s] /= z;
                evidence += peak + std::log(z);
            } else {
                std::fill(row, row + S, 1.0 / static_cast<double>(S));
                evidence += peak;
            }
        }
        // Has to follow the loop above, since the priors for the next pass are taken from the new
        // responsibilities.
        pi = priorsOf(gamma, T, S);
        double logInvL = 0.0, sumInvL = 0.0, sumAlpha = 0.0;
        for (std::size_t k = 0; k < sD; ++k) {
            logInvL += std::log(invL[k]);
            sumInvL += invL[k];
            sumAlpha += alpha[k] * alpha[k];
        }
        // The second term charges for speaker models that move away from the prior. With every
        // variance 1 and every mean 0 it is 0 − S·D − 0 + S·D = 0.
        const double elbo = evidence + Fb * 0.5 * (logInvL - sumInvL - sumAlpha + static_cast<double>(S * D));
        elbos.push_back(elbo);
        // The first pass has nothing to compare with. The change is absolute and must be strictly
        // smaller, so an epsilon of 0 runs all the iterations.
        if (i > 0 && std::abs(elbo - elbos[elbos.size() - 2]) < epsilon) break;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

// gamma must hold at least frameCount × speakerCount values; no bounds are checked.
std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma, std::int64_t frameCount,
                                                             std::int64_t speakerCount) {
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(frameCount));
    for (std::int64_t t = 0; t < frameCount; ++t) {
        const auto begin = gamma.begin() + t * speakerCount;
        rows[static_cast<std::size_t>(t)].assign(begin, begin + speakerCount);
    }
    return rows;
}

VBxOutput VBxClustering::applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const auto within = [&](std::int64_t count) {
        return count >= constraints->minSpeakers && count <= constraints->maxSpeakers;
    };
    const std::int64_t assigned = output.assignedClusterCount();
    // Both counts have to lie within the bounds: if the assigned one does, the active one is
    // tested next. With bounds 2 to 4, 3 assigned and 5 active speakers give 5, and the target
    // becomes 4.
    const std::int64_t observed = within(assigned) ? output.activeClusterCount() : assigned;
    if (within(observed)) return output;
    // The nearer bound is chosen, which changes the count as little as the limits allow.
    const std::int64_t target = observed < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    constraintLogger().info("Speaker count " + std::to_string(observed) + " outside bounds [" +
                            std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                            "]; re-clustering to " + std::to_string(target));
    auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    // Only labels, centroids and the count come from k-means. gamma, pi and elbos still describe
    // the VBx run, so their columns need not match the new labels; wasAdjusted tells the two cases
    // apart.
    VBxOutput adjusted{.gamma = output.gamma,
                       .pi = output.pi,
                       .hardClusters = {std::move(kmeans.clusters)},
                       .centroids = std::move(kmeans.centroids),
                       .numClusters = target,
                       .elbos = output.elbos,
                       .wasAdjusted = true,
                       .originalClusterCount = observed};
    return adjusted;
}

}  // namespace sonwright
