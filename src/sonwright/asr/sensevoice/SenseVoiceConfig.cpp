/*
 * Picks the input length for a frame count and turns a precision's text name back into its enum
 * value.
 */
#include "sonwright/asr/sensevoice/SenseVoiceConfig.hpp"

#include "sonwright/asr/shared/BucketedInput.hpp"

namespace sonwright {

std::int64_t SenseVoiceConfig::pickBucket(std::int64_t frames) { return BucketedInput::pickBucket(buckets, frames); }

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(std::string_view raw) {
    // A new precision must join this list too, or its name gives nullopt.
    for (const auto precision :
         {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32}) {
        if (raw == rawValue(precision)) return precision;
    }
    return std::nullopt;
}

}  // namespace sonwright
