#pragma once
// Constants every speech-synthesis family shares.

#include <string_view>

namespace sonwright {

struct TtsConstants {
    TtsConstants() = delete;

    // The Kokoro voice callers are advised to start with.
    static constexpr std::string_view recommendedVoice = "af_heart";
};

}  // namespace sonwright
