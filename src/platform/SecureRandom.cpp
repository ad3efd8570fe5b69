/*
 * Fills the span through repeated getrandom calls, throwing on any error but EINTR.
 */
#include "platform/SecureRandom.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace platform {

void fillWithSecureRandomBytes(std::span<std::byte> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A large request may come back short: 300 of 512 bytes leaves 212 for the next pass.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace platform
