#pragma once
// The base of the library's error types with cases: a kind, the description what() gives,
// and where a case has them a location and a detail (see platform/KindedError.hpp).
//
//     enum class ASRErrorKind { processingFailed, notInitialized };
//     class ASRError : public KindedError<ASRErrorKind> { ... };  // ASRError::Kind, kind()
//
// Every such error is a sonwright::Error, so callers that only report may catch that.

#include "platform/KindedError.hpp"
#include "sonwright/shared/Error.hpp"

namespace sonwright {

template <typename Kind>
using KindedError = platform::KindedError<Kind, Error>;

}  // namespace sonwright
