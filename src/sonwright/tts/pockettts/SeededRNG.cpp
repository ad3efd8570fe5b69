/*
 * Draws eight bytes from the platform's secure random source and returns them as one 64-bit seed.
 */
#include "sonwright/tts/pockettts/SeededRNG.hpp"

#include <cstddef>
#include <span>

#include "platform/SecureRandom.hpp"

namespace sonwright {

std::uint64_t secureRandomSeed() {
    std::uint64_t seed = 0;
    platform::fillWithSecureRandomBytes(std::as_writable_bytes(std::span(&seed, 1)));
    return seed;
}

}  // namespace sonwright
