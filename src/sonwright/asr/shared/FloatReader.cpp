/*
 * Widens consecutive half-precision values by passing their raw 16-bit patterns to the bulk
 * converter, which requires Float16 to be exactly two bytes.
 */
#include "sonwright/asr/shared/FloatReader.hpp"

namespace sonwright {

void FloatReader::widenHalves(const coreml::Float16* source, std::int64_t count, float* destination) {
    static_assert(sizeof(coreml::Float16) == sizeof(std::uint16_t));
    coreml::convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(source), destination,
                               static_cast<std::size_t>(count));
}

}  // namespace sonwright
