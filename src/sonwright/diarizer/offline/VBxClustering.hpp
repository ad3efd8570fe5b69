#pragma once
// VBx: the variational Bayes refinement of the agglomerative warm start over the PLDA
// features, without speaker-transition modelling. Every feature row is softly assigned to one
// of S speakers (S = the warm start's cluster count), each speaker has a Gaussian model in the
// PLDA latent space, and the speaker priors are re-estimated until the evidence lower bound
// stops improving by the configured tolerance. Then the speaker-count adjustment: a result
// outside the caller's bounds is re-clustered by k-means into the nearest allowed count.
//
//     VBxClustering vbx{config, plda};
//     auto output = vbx.refine(rho128Rows, ahcLabels);
//     output = VBxClustering::applyConstraints(output, embeddings, constraints);
//
// The products run in double precision on OpenBLAS held to one thread, large ones split over
// the runtime's thread pool. A value record; any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerTypes.hpp"
#include "sonwright/diarizer/offline/PLDATransform.hpp"
#include "sonwright/diarizer/offline/SpeakerCountConstraints.hpp"
#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

struct VBxClustering {
    // The factor that turns one-hot warm-start rows into soft responsibilities.
    static constexpr double initSmoothing = 7.0;

    OfflineDiarizerConfig config;
    // Only its psi is read.
    PLDATransform pldaTransform;
    AppLogger logger{"OfflineVBx"};
    // The largest frame count, speaker count and dimension the products accept (the BLAS
    // routines take 32-bit sizes); a run past it keeps the warm start.
    std::int64_t blasSizeLimit = std::numeric_limits<std::int32_t>::max();

    struct Run {
        std::vector<double> gamma;  // T × S, row-major
        std::vector<double> pi;     // S
        std::vector<double> elbos;  // one per iteration run
    };

    // The responsibilities, priors, labels (arg-max of each row, the first of equals) and
    // ELBOs of VBx over T rows of D features from the warm-start labels. T = 0 or D = 0
    // gives the empty result (D = 0 logged as an error); a psi of another length than D is
    // replaced by ones with a warning. Never throws: sizes past blasSizeLimit are logged and
    // the warm start is returned as hard responsibilities with uniform priors.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    // The iterations on flat row-major arrays. Throws ASRError processingFailed ("VBx frame
    // count exceeds supported range", then speaker count, then feature dimension) when a size
    // exceeds blasSizeLimit.
    Run runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
               std::vector<double> phi, std::vector<double> initialGamma, std::int64_t speakerCount,
               std::int64_t maxIterations, double epsilon, double Fa, double Fb, double smoothing) const;

    // T rows of S values.
    static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, std::int64_t frameCount,
                                                         std::int64_t speakerCount);

    // The input unchanged when there are no constraints or its speaker count lies within them
    // (the assigned count when that lies outside, else the active count); otherwise k-means
    // of `trainingEmbeddings` (100 iterations, 10 restarts from seed 0) into the nearer bound,
    // with the input's gamma, pi and ELBOs, wasAdjusted and the count it had.
    static VBxOutput applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);
};

}  // namespace sonwright
