#pragma once
// The error of the LS-EEND diarizer family. Each case but notInitialized carries a message,
// and that message is the whole description what() gives:
//   initializationFailed  the model's configuration is missing or unusable, or a downloaded
//                         bundle is not where it must be;
//   inferenceFailed       the model's probability output has a layout the readback cannot take;
//   invalidInputSize      a buffer does not hold as many elements as the array it fills;
//   notInitialized        a diarizer operation needs a model that is not loaded.
// Errors of the runtime, the file system, audio conversion and JSON decoding pass through
// the family unchanged. An immutable value; any thread.

#include <cstdint>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class LSEENDErrorKind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

class LSEENDError : public KindedError<LSEENDErrorKind> {
public:
    static LSEENDError initializationFailed(std::string message) {
        return LSEENDError(Kind::initializationFailed, std::move(message));
    }
    static LSEENDError inferenceFailed(std::string message) {
        return LSEENDError(Kind::inferenceFailed, std::move(message));
    }
    static LSEENDError invalidInputSize(std::string message) {
        return LSEENDError(Kind::invalidInputSize, std::move(message));
    }
    static LSEENDError notInitialized();

    // "Input size mismatch: new=<given> expected=<expected>" as invalidInputSize.
    static LSEENDError inputSizeMismatch(std::int64_t given, std::int64_t expected);

    // The payload; empty for notInitialized.
    const std::string& message() const noexcept { return detail(); }

private:
    LSEENDError(Kind kind, std::string message);
    LSEENDError(Kind kind, std::string description, std::string message);
};

}  // namespace sonwright
