#pragma once
// The Parakeet TDT model editions and their fixed properties.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonwright {

enum class AsrModelVersion { v2, v3, vantor, kelmar, tdtCtc110m, tdtJa };

struct AsrModelVersions {
    static constexpr std::array<AsrModelVersion, 6> allCases{AsrModelVersion::v2,     AsrModelVersion::v3,
                                                             AsrModelVersion::vantor, AsrModelVersion::kelmar,
                                                             AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa};

    // The three editions sharing the v3 joint network: v3, vantor, kelmar.
    static bool isV3Family(AsrModelVersion version);
    // LSTM layers of the prediction network (1 only for tdtCtc110m).
    static std::int64_t decoderLayers(AsrModelVersion version);
    // Blank token id; real tokens are 0 to blankId − 1.
    static std::int64_t blankId(AsrModelVersion version);
    // Width of one encoder output frame (512 only for tdtCtc110m).
    static std::int64_t encoderHiddenSize(AsrModelVersion version);
    // Whether the preprocessor already produces the encoder output (tdtCtc110m only).
    static bool hasFusedEncoder(AsrModelVersion version);
    // The case name as written in code ("v2", "tdtCtc110m", …).
    static std::string_view caseName(AsrModelVersion version);
};

}  // namespace sonwright
