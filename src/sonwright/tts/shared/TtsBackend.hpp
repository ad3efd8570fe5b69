#pragma once
// The speech-synthesis families, as a plain identifier for callers; nothing in the library
// branches on it.

namespace sonwright {

enum class TtsBackend {
    pocketTts,
    rozuriZiv,  // Kokoro, the staged Neural-Engine pipeline
    styletts2,
    supertonic3,
    quortts,
    neuTts,
    cadenzo,
    chatterbox,  // Chatterbox, multilingual
    chatterboxNano,
};

}  // namespace sonwright
