/*
 * Logs a fault, then aborts without unwinding, so no destructors or catch blocks run.
 */
#include "sonwright/shared/Error.hpp"

#include "sonwright/shared/AppLogger.hpp"

#include <cstdlib>

namespace sonwright {

void fatalError(std::string_view message, std::string_view category) {
    AppLogger(std::string(category)).fault(message);
    std::abort();
}

}  // namespace sonwright
