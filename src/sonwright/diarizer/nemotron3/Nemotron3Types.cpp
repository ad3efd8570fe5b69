/*
 * Sizes the four arrays of a stream's state from the configuration; both lengths stay 0 and the
 * compressed flag false through their default initialisers, so a new stream starts empty.
 */
#include "sonwright/diarizer/nemotron3/Nemotron3Types.hpp"

#include "sonwright/diarizer/nemotron3/Nemotron3Config.hpp"

namespace sonwright {

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(static_cast<std::size_t>(config.spkcacheLen * config.preEncoderDims), 0.0f),
      spkcachePreds(static_cast<std::size_t>(config.spkcacheLen * config.numSpeakers), 0.0f),
      fifo(static_cast<std::size_t>(config.fifoLen * config.preEncoderDims), 0.0f),
      fifoPreds(static_cast<std::size_t>(config.fifoLen * config.numSpeakers), 0.0f) {}

}  // namespace sonwright
