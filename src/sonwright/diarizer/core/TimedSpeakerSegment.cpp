/*
 * Gives each new segment its identifier, a random UUID from the platform layer.
 */
#include "sonwright/diarizer/core/TimedSpeakerSegment.hpp"

#include "platform/TemporaryFile.hpp"

namespace sonwright {

std::string TimedSpeakerSegment::newIdentifier() { return platform::TemporaryFile::randomUUID(); }

}  // namespace sonwright
