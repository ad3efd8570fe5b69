#pragma once
// The English neural grapheme-to-phoneme model: pronounces one word that no lexicon knows.
//
// A compiled encoder reads the word's characters once; a compiled decoder then picks one
// phoneme token per step, greedily, on the whole token prefix, until it gives the end token
// or 64 tokens have been produced. The files ("g2p_vocab.json", "G2PEncoder.mlmodelc",
// "G2PDecoder.mlmodelc") live in "Models/kokoro" of the synthesis cache root; the synthesis
// families download them before use. Both models run on the CPU.
//
//     if (auto phonemes = G2PModel::shared().phonemize("quixotic")) { … }   // {"k", "w", "ɪ", …}
//
// Thread safety: one operation at a time per instance (a lock held for the whole call), so
// the words of every caller of shared() are converted strictly one after another.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace coreml {
class MLModel;
}

namespace sonwright {

struct G2PVocabulary;

enum class G2PModelErrorKind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

class G2PModel {
public:
    class G2PModelError : public KindedError<G2PModelErrorKind> {
    public:

        // "Failed to load G2P g2p_vocab.json: " + message.
        static G2PModelError vocabLoadFailed(std::string message);
        // "Failed to load G2P CoreML model: " + message.
        static G2PModelError modelLoadFailed(std::string message);
        // "G2P encoder prediction failed." / "G2P decoder prediction failed."; `cause` (what
        // the runtime reported) is kept apart from the description.
        static G2PModelError encoderPredictionFailed(std::string cause = {});
        static G2PModelError decoderPredictionFailed(std::string cause = {});

        // The load cases' message; the prediction cases' cause.
        const std::string& message() const noexcept { return detail(); }

    private:
        G2PModelError(Kind kind, std::string message, std::string description)
            : KindedError(kind, std::move(description), std::move(message)) {}
    };

    // Tokens appended per word at most: the decoder runs at most this many times.
    static constexpr int maxDecodeSteps = 64;

    // The process's instance, created on first use (safely when first uses race).
    static G2PModel& shared();

    // A fresh, unloaded instance. The library uses shared(); a separate instance reads the
    // same files (for instance under another cache root in tests).
    G2PModel();
    ~G2PModel();
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // The phoneme tokens of `word`, used exactly as given (no case folding, no trimming), or
    // nullopt when the decoder produced none that the vocabulary can spell. Loads the
    // vocabulary and the models first when needed. A failed load is passed on as by
    // ensureModelsAvailable(), except while the environment holds "CI": then a warning is
    // logged and the result is nullopt. Throws G2PModelError encoderPredictionFailed or
    // decoderPredictionFailed when a model run fails or lacks its output, and the runtime's
    // error when an input array cannot be made.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

    // Loads the vocabulary and both models unless all three are loaded. Throws
    // std::filesystem::filesystem_error when the cache root cannot be created;
    // G2PModelError vocabLoadFailed when the vocabulary is missing, unreadable, not JSON or
    // of the wrong shape ("invalid JSON structure"), modelLoadFailed naming a missing bundle;
    // the runtime's coreml::MLModelError when a bundle does not load. What loaded before a
    // failure is kept, but the next call loads again from the vocabulary.
    void ensureModelsAvailable();

private:
    void loadIfNeeded();
    std::vector<std::int32_t> decode(const std::vector<std::int32_t>& inputIds);

    std::mutex mutex_;
    std::shared_ptr<const G2PVocabulary> vocabulary_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace sonwright
