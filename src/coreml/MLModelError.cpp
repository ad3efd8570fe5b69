/*
 * Turns each error kind into a fixed string literal, so the returned pointer stays valid for the
 * whole program.
 */
#include "coreml/MLModelError.hpp"

namespace coreml {

const char* kindName(MLModelError::Kind kind) {
    switch (kind) {
        case MLModelError::Kind::malformedBundle: return "malformedBundle";
        case MLModelError::Kind::unsupportedOperation: return "unsupportedOperation";
        case MLModelError::Kind::missingInput: return "missingInput";
        case MLModelError::Kind::mistypedInput: return "mistypedInput";
        case MLModelError::Kind::shapeMismatch: return "shapeMismatch";
        case MLModelError::Kind::badOutputBacking: return "badOutputBacking";
        case MLModelError::Kind::invalidArray: return "invalidArray";
        case MLModelError::Kind::allocationFailed: return "allocationFailed";
        case MLModelError::Kind::invalidState: return "invalidState";
    }
    // Reached only when kind holds a value that matches no enumerator, such as one cast from an
    // integer.
    return "unknown";
}

}  // namespace coreml
