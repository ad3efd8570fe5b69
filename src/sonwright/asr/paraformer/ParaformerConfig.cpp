/*
 * Maps frame counts to encoder buckets through the shared picker, and parses precision names by
 * exact match, so other text such as "FP16" gives nullopt.
 */
#include "sonwright/asr/paraformer/ParaformerConfig.hpp"

#include "sonwright/asr/shared/BucketedInput.hpp"

namespace sonwright {

std::int64_t ParaformerConfig::pickEncoderBucket(std::int64_t frames) {
    return BucketedInput::pickBucket(encoderBuckets, frames);
}

std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) {
    if (raw == "fp16") return ParaformerPrecision::fp16;
    if (raw == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

}  // namespace sonwright
