/*
 * Walks the encoder rows once, building the current token's embedding in one buffer that is handed
 * to the result at each firing and refilled for the next token.
 */
#include "sonwright/asr/paraformer/ParaformerCif.hpp"

#include <cstddef>

#include "sonwright/asr/paraformer/ParaformerConfig.hpp"

namespace sonwright {

namespace {

void addScaled(std::vector<float>& frame, float weight, const std::vector<float>& row) {
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] += weight * row[i];
}

}  // namespace

ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                    const std::vector<float>& alphas) {
    const std::size_t width =
        encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
    Result result;
    float integrate = 0.0F;
    std::vector<float> frame(width, 0.0F);
    for (std::size_t t = 0; t < encRows.size(); ++t) {
        const float alpha = alphas[t];
        integrate += alpha;
        if (integrate < ParaformerConfig::cifThreshold) {
            addScaled(frame, alpha, encRows[t]);
            continue;
        }
        // A firing frame is split between two tokens: with weights 0.6 then 0.7 the sum is 1.3, so
        // 0.4 of the second row completes this token and 0.3 opens the next.
        const float remainder = integrate - ParaformerConfig::cifThreshold;
        const float used = alpha - remainder;
        addScaled(frame, used, encRows[t]);
        result.embeds.push_back(std::move(frame));
        result.fireFrames.push_back(static_cast<int>(t));
        // What this frame's weight did not spend starts the next token.
        frame.assign(width, 0.0F);
        addScaled(frame, alpha - used, encRows[t]);
        integrate = remainder;
    }
    // The tail adds weight but no row, so a leftover of 0.6 reaches 1.05 and fires, while one of
    // 0.5 is dropped with its partial embedding.
    integrate += ParaformerConfig::cifTailThreshold;
    if (integrate >= ParaformerConfig::cifThreshold) {
        result.embeds.push_back(std::move(frame));
        result.fireFrames.push_back(static_cast<int>(encRows.size()));
    }
    return result;
}

}  // namespace sonwright
