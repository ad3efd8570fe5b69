/*
 * Hands out one shared configuration of member defaults, built on first use.
 */
#include "sonwright/diarizer/core/DiarizerConfig.hpp"

namespace sonwright {

const DiarizerConfig& DiarizerConfig::defaultConfig() {
    static const DiarizerConfig config;
    return config;
}

}  // namespace sonwright
