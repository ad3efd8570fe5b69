/*
 * Passes on the wrapped manager's vocabulary, replacing null with one shared empty vocabulary so
 * that callers can dereference the result.
 */
#include "sonwright/asr/parakeet/slidingwindow/SlidingWindowBatchRecognizer.hpp"

namespace sonwright {

std::shared_ptr<const AsrVocabulary> AsrManagerBatchRecognizer::vocabulary() const {
    static const auto empty = std::make_shared<const AsrVocabulary>();
    auto vocabulary = asrManager_->vocabulary();
    return vocabulary ? vocabulary : empty;
}

}  // namespace sonwright
