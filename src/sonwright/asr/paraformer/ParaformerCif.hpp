#pragma once
// Continuous integrate-and-fire: the per-frame firing weights decide how many tokens the
// utterance holds and where each fires; each token's embedding is the weighted sum of the
// encoder rows it integrated.
//
//     auto [embeds, fireFrames] = ParaformerCif::integrateAndFireWithFireFrames(rows, alphas);
//
// Pure; any thread.

#include <vector>

namespace sonwright {

struct ParaformerCif {
    ParaformerCif() = delete;

    struct Result {
        std::vector<std::vector<float>> embeds;
        std::vector<int> fireFrames;
    };

    // Weights accumulate frame by frame; when the sum reaches 1.0 a token fires at that frame
    // and the weight above 1.0 starts the next token. After the last frame a virtual zero frame
    // of weight 0.45 may fire once more (fire frame = the row count). Every row must hold the
    // width of the first (512 when there are no rows) and `alphas` at least one weight per row.
    static Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                 const std::vector<float>& alphas);
};

}  // namespace sonwright
