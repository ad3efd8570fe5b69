#pragma once
// The SenseVoice model set: preprocessor (scaled waveform to feature frames, always on the
// CPU), the encoder of the chosen precision (feature frames over a length bucket to CTC
// logits) and the id-to-piece vocabulary ("vocab.json").
//
//     auto models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8);
//
// Every precision lives in <models root>/sensevoice-small and needs
// "SenseVoicePreprocessor.mlmodelc", its encoder bundle ("SenseVoiceSmall", "_int8" or
// "_fp32") and "vocab.json". A loaded set is an immutable value whose copies share the
// models. The static operations block and keep no state. Logs under "SenseVoiceModels".

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "sonwright/asr/sensevoice/SenseVoiceConfig.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonwright {

struct SenseVoiceModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::unordered_map<int, std::string> vocabulary;

    // <models root>/sensevoice-small; not created.
    static std::filesystem::path repositoryDirectory();
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
    // The encoder bundle's base name.
    static std::string_view encoderName(SenseVoiceEncoderPrecision precision);

    // The hub's load with one recovery (the precision's raw value is the variant).
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});
    // A complete folder costs no request; `force` deletes the folder first (a failed removal
    // is ignored). Throws the hub's errors unchanged.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    // Preprocessor on cpuOnly; the encoder on all units for fp32, cpuAndNeuralEngine
    // otherwise; each a compiled bundle or else a package compiled for this load. Throws
    // ASRError.processingFailed("SenseVoice model not found: <name>"), FamilyVocabulary's
    // errors and the runtime's errors unchanged.
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
};

}  // namespace sonwright
