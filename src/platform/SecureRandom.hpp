#pragma once
// Bytes from the operating system's secure random source (getrandom(2)), for identifiers and
// seeds that must not repeat. Safe from any thread.

#include <cstddef>
#include <span>

namespace platform {

// Fills `bytes` with fresh random bytes; blocks only until the source is first seeded.
// Throws std::system_error when the source cannot be read.
void fillWithSecureRandomBytes(std::span<std::byte> bytes);

}  // namespace platform
