/*
 * Builds the what() text from a prefix chosen by kind, while the bare message is passed on
 * separately.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"

namespace sonwright {

namespace {

std::string describe(Nemotron3ErrorKind kind, const std::string& message) {
    switch (kind) {
        case Nemotron3ErrorKind::modelLoadFailed: return "Failed to load Nemotron 3 diarization model: " + message;
        case Nemotron3ErrorKind::inferenceFailed: return "Nemotron 3 diarization inference failed: " + message;
        case Nemotron3ErrorKind::invalidState: return "Invalid Nemotron 3 diarization state: " + message;
    }
    // Reached only by a value outside the enumerators; it keeps every path returning a string.
    return "Invalid Nemotron 3 diarization state: " + message;
}

}  // namespace

Nemotron3Error::Nemotron3Error(Kind kind, std::string message)
    : KindedError(kind, describe(kind, message), message) {}

}  // namespace sonwright
