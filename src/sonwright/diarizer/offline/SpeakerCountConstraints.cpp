/*
 * Settles the optional speaker counts into two bounds that can be met with the embeddings at hand,
 * by choosing a source for each bound, clamping both and then repairing a crossed pair.
 */
#include "sonwright/diarizer/offline/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

#include "sonwright/shared/AppLogger.hpp"

namespace sonwright {

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    static const AppLogger logger("SpeakerCountConstraints");
    const std::int64_t n = numEmbeddings;
    std::int64_t upper = numSpeakers.value_or(maxSpeakers.value_or(n));
    // The floor of 1 is applied last so that it wins when there are no embeddings: n = 0 gives an
    // upper bound of 1, not 0.
    upper = std::max<std::int64_t>(std::min(upper, n), 1);
    std::int64_t lower = numSpeakers.value_or(minSpeakers.value_or(1));
    lower = std::max<std::int64_t>(std::min(lower, n), 1);
    if (upper < lower) {
        logger.warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                       "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    // A given exact count feeds both bounds, so they always meet and the clamped value is stored:
    // 10 speakers for 4 embeddings becomes 4.
    SpeakerCountConstraints result{lower == upper ? std::optional<std::int64_t>(lower) : numSpeakers, lower, upper};
    logger.debug("Resolved constraints: numSpeakers=" +
                 (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return result;
}

}  // namespace sonwright
