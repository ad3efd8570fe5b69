#pragma once
// A PocketTTS language pack's constants, as PocketTtsConstantsLoader reads them from the
// pack's "constants_bin" folder. Immutable once loaded; safe to share between threads.

#include <optional>
#include <vector>

#include "sonwright/tts/pockettts/SentencePieceTokenizer.hpp"

namespace sonwright {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // the begin-of-sequence latent, PocketTtsConstants::latentDim values
    std::vector<float> textEmbedTable;  // one row of 1024 values per token id, row after row
    SentencePieceTokenizer tokenizer;   // from "tokenizer.model"
    // 1024 values, needed by the cloned-voice prefill; absent when the pack lacks
    // "bos_before_voice.bin".
    std::optional<std::vector<float>> bosBeforeVoice;
};

}  // namespace sonwright
