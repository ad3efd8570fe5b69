#pragma once
// The one error type of the model runtime.
//
// Callers tell failures apart by kind: a bundle that is malformed must be fetched again, a
// bundle that uses an unsupported operation must not (it is whole, the runtime just cannot run
// it), and the input, shape and backing kinds are mistakes of the calling code. what() names
// what failed and where.

#include <string>

#include "platform/KindedError.hpp"

namespace coreml {

enum class MLModelErrorKind {
    malformedBundle,       // a bundle file is missing, unreadable or inconsistent
    unsupportedOperation,  // the bundle is whole but uses something this runtime cannot run
    missingInput,          // a required input feature was not given
    mistypedInput,         // an input has the wrong feature type or element type
    shapeMismatch,         // an input or array shape breaks its constraint
    badOutputBacking,      // an output backing names no output or cannot hold it
    invalidArray,          // an array's shape, strides, storage or index is out of range
    allocationFailed,      // memory for an array could not be obtained
    invalidState,          // a state is missing or does not belong to the model
};

class MLModelError : public platform::KindedError<MLModelErrorKind> {
public:
    MLModelError(Kind kind, const std::string& message) : KindedError(kind, message) {}
};

// The kind's name in lower camel case, for logs.
const char* kindName(MLModelError::Kind kind);

}  // namespace coreml
