#pragma once
// What both unified engines load and run: the encoder, the single-step decoder and joint, the
// vocabulary, the greedy decoder and the mel front end, and the steps they take alike.
//
//     UnifiedModels models;
//     models.load(folder, encoderFile, precision, mlConfiguration, config, windowSamples, logger);
//     auto output = models.encode(window, validCount);     // mel, encoder, valid frames
//     appendTokenTiming(timings, {...});                    // with the end clamp
//
// Used inside an engine's serialised operations; no lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/parakeet/TokenTiming.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedConfig.hpp"
#include "sonwright/download/UnifiedEncoderPrecision.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedMelExtractor.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedRnntDecoder.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

class AppLogger;
class Tokenizer;
class VocabularyBoostingSession;

// Rewrites a transcript against a custom vocabulary: the text, its token timings (seconds
// from the start of `samples`) and the 16 kHz audio in; the new text, or nothing to keep it.
// Must not throw.
using UnifiedVocabularyRescoring = std::function<std::optional<std::string>(
    std::string_view text, const std::vector<TokenTiming>& timings, const std::vector<float>& samples)>;

// The rescoring of a vocabulary boosting session.
UnifiedVocabularyRescoring rescoringOf(std::shared_ptr<const VocabularyBoostingSession> session);

struct UnifiedModels {
    static constexpr std::string_view repoFolder = "parakeet-unified-en-0.6b";

    std::shared_ptr<const coreml::MLModel> encoder;
    std::shared_ptr<const coreml::MLModel> decoder;
    std::shared_ptr<const coreml::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;
    std::unique_ptr<UnifiedMelExtractor> mel;

    struct Encoded {
        std::shared_ptr<coreml::MLMultiArray> encoder;  // [1, hidden, T], 32-bit floats
        std::int64_t validFrames = 0;                   // min(T, "encoder_length")
    };

    // Loads `folder`: the encoder file with CPU and Neural Engine when the precision is int8
    // and `mlConfiguration` asks for all units (else `mlConfiguration`), then the decoder and
    // joint on the CPU only, "vocab.json", the greedy decoder and the mel front end of
    // `windowSamples`. Each piece is stored as soon as it has loaded; a failing int8 encoder
    // is logged with advice. Errors pass on.
    void load(const std::filesystem::path& folder, const std::string& encoderFile, UnifiedEncoderPrecision precision,
              const coreml::MLModelConfiguration& mlConfiguration, const UnifiedConfig& config,
              std::int64_t windowSamples, const AppLogger& logger);
    // Drops everything.
    void unload();

    // The hub road of both engines: `to`/"parakeet-unified-en-0.6b" (default: the models
    // folder) is made to hold `encoderFile`, the decoder, the joint and "vocab.json" (fetched
    // for `variant` when missing), then `load` runs on it, once more after a purge and fresh
    // download when it fails for a reason that can cure. Errors pass on.
    static void loadFromHub(const std::optional<std::filesystem::path>& to, const std::string& encoderFile,
                            std::optional<std::string> variant, const DownloadProgressHandler& progressHandler,
                            const std::function<void(const std::filesystem::path& folder)>& load);

    // The mel of `window` (windowSamples long, the first validCount real) through the encoder.
    // Throws ASRError notInitialized without an encoder or mel front end, processingFailed
    // "Unified encoder failed to produce output" without "encoder" or "encoder_length", and
    // processingFailed naming "encoder" when it holds neither 32- nor 16-bit floats (16-bit
    // ones are widened) or is not [1, hidden, T].
    Encoded encode(std::span<const float> window, std::int64_t validCount) const;
};

// The piece of a vocabulary entry as text: every "▁" turned into a space.
std::string unifiedPieceText(std::string_view piece);
// Appends `timing`, first shortening the previous timing's end to the new start (never below
// its own start) when it ends later.
void appendTokenTiming(std::vector<TokenTiming>& timings, TokenTiming timing);

}  // namespace sonwright
