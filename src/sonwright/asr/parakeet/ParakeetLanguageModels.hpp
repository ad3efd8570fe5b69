#pragma once
// A Parakeet transducer model set published for one language or model line, described by a
// configuration type rather than a fixed list of editions.
//
//     struct MyLanguage {
//         static constexpr std::int64_t blankId = 1024;
//         static constexpr Repo repo = Repo::parakeetV2;
//         static constexpr std::string_view displayName = "My language";
//         static constexpr std::string_view loggerCategory = "MyLanguageModels";
//         static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
//         static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
//         static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
//         static constexpr std::string_view vocabularyFile = "vocab.json";
//         static constexpr std::optional<std::string_view> jointFile = "JointDecision.mlmodelc";
//         static constexpr bool supportsInt8Encoder = false;
//         static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
//     };
//     auto models = ParakeetLanguageModels<MyLanguage>::downloadAndLoad();
//
// Models load and download through ModelHub (missing files are fetched into the repository's
// folder inside the given folder's parent, with the hub's one purge-and-retry recovery); the
// vocabulary and the presence check read the given folder. A loaded set is an immutable
// value; the static operations keep no state and may run on any thread. Failures: the hub's
// errors, AsrModelsError (loadingFailed, modelNotFound), file-system errors.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/Repo.hpp"

namespace sonwright {

// The configuration of one model set, read at run time (built from a configuration type).
struct ParakeetLanguageModelDescription {
    std::int64_t blankId = 0;
    Repo repo = Repo::parakeetV3;
    std::string displayName;
    std::string loggerCategory;
    std::string preprocessorFile;
    std::string encoderFile;
    std::string decoderFile;
    std::string vocabularyFile;
    std::optional<std::string> jointFile;
    bool supportsInt8Encoder = false;
    std::optional<std::string> fp32EncoderFile;

    template <class Config>
    static ParakeetLanguageModelDescription of() {
        ParakeetLanguageModelDescription d;
        d.blankId = Config::blankId;
        d.repo = Config::repo;
        d.displayName = std::string(Config::displayName);
        d.loggerCategory = std::string(Config::loggerCategory);
        d.preprocessorFile = std::string(Config::preprocessorFile);
        d.encoderFile = std::string(Config::encoderFile);
        d.decoderFile = std::string(Config::decoderFile);
        d.vocabularyFile = std::string(Config::vocabularyFile);
        if (Config::jointFile) d.jointFile = std::string(*Config::jointFile);
        d.supportsInt8Encoder = Config::supportsInt8Encoder;
        if (Config::fp32EncoderFile) d.fp32EncoderFile = std::string(*Config::fp32EncoderFile);
        return d;
    }
};

// What every set holds, whatever its configuration; the operations behind the template.
struct ParakeetLanguageModelSet {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;  // absent when the set has no joint file
    coreml::MLModelConfiguration configuration;
    std::map<std::int64_t, std::string> vocabulary;
    std::int64_t blankId = 0;

    // cpuAndNeuralEngine with low-precision GPU accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();
    // The 32-bit float encoder when the set offers both and int8 is not wanted, else encoderFile.
    static std::string selectedEncoderFile(const ParakeetLanguageModelDescription& d, bool useInt8Encoder);
    static ParakeetLanguageModelSet load(const ParakeetLanguageModelDescription& d, const std::filesystem::path& folder,
                                         bool useInt8Encoder, std::optional<coreml::MLModelConfiguration> configuration,
                                         const DownloadProgressHandler& progressHandler);
    static std::filesystem::path download(const ParakeetLanguageModelDescription& d,
                                          const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const DownloadProgressHandler& progressHandler);
    static bool modelsExist(const ParakeetLanguageModelDescription& d, const std::filesystem::path& folder);
    static std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelDescription& d);
    // The vocabulary file of `folder`: a JSON array of pieces, or an object from decimal id
    // (optional sign) to piece whose other members are skipped. modelNotFound("vocab.json")
    // when missing; loadingFailed("Failed to parse vocab.json - expected array or dictionary
    // format") for anything else.
    static std::map<std::int64_t, std::string> loadVocabulary(const ParakeetLanguageModelDescription& d,
                                                              const std::filesystem::path& folder);
};

template <class Config>
struct ParakeetLanguageModels : ParakeetLanguageModelSet {
    ParakeetLanguageModels() = default;
    explicit ParakeetLanguageModels(ParakeetLanguageModelSet set) : ParakeetLanguageModelSet(std::move(set)) {}
    ParakeetLanguageModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> encoder,
                           std::shared_ptr<coreml::MLModel> decoder, std::shared_ptr<coreml::MLModel> joint,
                           coreml::MLModelConfiguration configuration, std::map<std::int64_t, std::string> vocabulary,
                           std::int64_t blankId)
        : ParakeetLanguageModelSet{std::move(preprocessor), std::move(encoder), std::move(decoder), std::move(joint),
                                   std::move(configuration), std::move(vocabulary), blankId} {}

    static ParakeetLanguageModelDescription description() { return ParakeetLanguageModelDescription::of<Config>(); }

    // Loads the preprocessor, the selected encoder, the decoder and the joint (when the set
    // has one) of `folder` through the hub, then the folder's vocabulary.
    static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder = true,
                                       std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = {}) {
        return ParakeetLanguageModels(
            ParakeetLanguageModelSet::load(description(), folder, useInt8Encoder, std::move(configuration), progressHandler));
    }
    // Fetches the set (both encoders when asked) and returns the folder (`to`, else the
    // default). Without `force` a complete folder returns at once; with `force` the
    // repository's folder, and nothing else, is deleted first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const DownloadProgressHandler& progressHandler = {}) {
        return ParakeetLanguageModelSet::download(description(), to, useInt8Encoder, downloadBothEncoders, force,
                                                  progressHandler);
    }
    static ParakeetLanguageModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                                  bool useInt8Encoder = true,
                                                  std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                                  const DownloadProgressHandler& progressHandler = {}) {
        const auto folder = download(to, useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, std::move(configuration), progressHandler);
    }
    static bool modelsExist(const std::filesystem::path& folder) {
        return ParakeetLanguageModelSet::modelsExist(description(), folder);
    }
    static std::filesystem::path defaultCacheDirectory() {
        return ParakeetLanguageModelSet::defaultCacheDirectory(description());
    }
};

}  // namespace sonwright
