#include "sonwright/asr/parakeet/tdt/decoder/TdtConfig.hpp"

namespace sonwright {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig value{};
    return value;
}

}  // namespace sonwright
