#pragma once
// The multilingual neural grapheme-to-phoneme model: a byte-level encoder-decoder (of the
// CharsiuG2P kind) that pronounces one word of one of nine languages.
//
// The model reads the word's UTF-8 bytes behind the language's tag ("<fra>: bonjour"), each
// byte b as token b + 3, and writes the phonemes as UTF-8 bytes the same way, greedily, until
// it gives the end token (1) or 128 tokens have been produced. The compiled bundles
// ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc") live in
// "Models/kokoro" of the synthesis cache root; the synthesis families download them before
// use. Both run on the CPU.
//
//     auto phonemes = MultilingualG2PModel::shared().phonemize("bonjour", MultilingualG2PLanguage::french);
//
// Thread safety: one operation at a time per instance (a lock held for the whole call).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/tts/g2p/MultilingualG2PError.hpp"
#include "sonwright/tts/g2p/MultilingualG2PLanguage.hpp"

namespace coreml {
class MLModel;
}

namespace sonwright {

class MultilingualG2PModel {
public:
    // The pad token, with which the decoder starts.
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    // Byte b is token b + byteOffset (tokens 3 … 258); token 2 and tokens above 258 stand for
    // no byte.
    static constexpr std::int32_t byteOffset = 3;
    // Tokens produced per word at most: the decoder runs at most this many times.
    static constexpr int maxDecodeSteps = 128;

    // The process's instance, created on first use (safely when first uses race).
    static MultilingualG2PModel& shared();

    // A fresh, unloaded instance. The library uses shared(); a separate instance reads the
    // same files (for instance under another cache root in tests).
    MultilingualG2PModel();
    ~MultilingualG2PModel();
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    // The phoneme symbols of `word` (used exactly as given) in `language`: the user-perceived
    // characters of the decoded bytes, in order, without those made only of blanks and tabs
    // (a line break stays); possibly empty. nullopt when the produced bytes are empty or not
    // valid UTF-8. Loads the models first when needed; a failed load is passed on as by
    // ensureModelsAvailable(), except while the environment holds "CI": then a warning is
    // logged and the result is nullopt. Throws MultilingualG2PError encoderPredictionFailed or
    // decoderPredictionFailed when a model run fails or lacks its output, and the runtime's
    // error when an input array cannot be made.
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

    // Loads both models unless both are loaded. Throws std::filesystem::filesystem_error when
    // the cache root cannot be created; MultilingualG2PError modelLoadFailed naming a missing
    // bundle; the runtime's coreml::MLModelError when a bundle does not load. An encoder
    // loaded before the decoder failed is kept, but the next call loads both again.
    void ensureModelsAvailable();

    // Drops the models of shared(), so that its next call loads them again from the cache root
    // as it is then. For tests only: each test gives the process another cache root.
    static void resetForTesting();

private:
    void loadIfNeeded();
    std::string generateBytes(std::string_view text);

    std::mutex mutex_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace sonwright
