/*
 * Turns a model edition and encoder precision into a repository, file names and loaded Core ML
 * parts. loadLocal reads from exactly the folder it is given, whereas modelsExist and isModelValid
 * replace the last path component with the edition's own cache folder. getRequiredModels decides
 * which bundles must be present and getModelFileNames which ones are opened, so the two have to
 * agree for each edition. Failed loads surface as exceptions from loadLocal, but as a logged false
 * from isModelValid.
 */
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"

#include <algorithm>
#include <cctype>

#include "platform/Environment.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/PathExists.hpp"

namespace sonwright {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

namespace {

// The logger is built on first use, and C++ guarantees that this happens once even when several
// threads arrive together.
const AppLogger& asrModelsLogger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// Only the low precision flag is taken from base. The compute units come from the separate
// argument, so parts of one model can run on different units, and any other setting in base does
// not reach the part.
std::shared_ptr<coreml::MLModel> loadComponent(const fs::path& folder, const std::string& name, MLComputeUnits units,
                                               const MLModelConfiguration& base, const AsrModels::BundleLoader& loader) {
    const fs::path location = folder / name;
    // Checking the path first gives an error that names the absent part. It also applies when a
    // loader is supplied in place of Core ML.
    if (!pathExists(location)) throw AsrModelsError::modelNotFound(name, location);
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = base.allowLowPrecisionAccumulationOnGPU;
    return loader ? loader(location, configuration) : coreml::MLModel::load(location, configuration);
}

// The folder the edition's files live in: `folder`'s last component replaced by the
// edition's cache folder name.
fs::path repositoryFolder(const fs::path& folder, AsrModelVersion version) {
    fs::path trimmed = folder;
    // A path with a trailing separator has an empty file name, and its parent is the same folder
    // without the separator. Thus models/abc/ first becomes models/abc, and the edition's folder
    // is then placed beside abc, not inside it.
    if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
    return trimmed.parent_path() / folderName(AsrModels::repo(version));
}

}  // namespace

const AsrModels::NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

Repo AsrModels::repo(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::vantor: return Repo::parakeetVantor;
        case AsrModelVersion::kelmar: return Repo::parakeetKelmar;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// The precision matters for v3 alone; the other editions have one encoder name each. The name
// given for tdtCtc110m is not opened, because loadLocal and isModelValid skip the encoder of a
// fused edition.
AsrModels::FileNames AsrModels::getModelFileNames(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    using ASR = ModelNames::ASR;
    using Ja = ModelNames::TDTJa;
    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            return {std::string(ASR::encoderFile), std::string(ASR::decoderFile), std::string(ASR::jointFile),
                    std::string(ASR::vocabularyFile)};
        case AsrModelVersion::v3:
            return {std::string(encoderFileName(precision)), std::string(ASR::decoderFile), std::string(ASR::jointV3File),
                    std::string(ASR::vocabularyFile)};
        case AsrModelVersion::vantor:
        case AsrModelVersion::kelmar:
            return {std::string(ASR::encoderFile), std::string(ASR::decoderFile), std::string(ASR::jointV3File),
                    std::string(ASR::vocabularyFile)};
        case AsrModelVersion::tdtJa:
            return {std::string(Ja::encoderFile), std::string(Ja::decoderFile), std::string(Ja::jointFile),
                    std::string(Ja::vocabularyFile)};
    }
    return {};
}

AsrModels::NameSet AsrModels::getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::vantor:
        case AsrModelVersion::kelmar:
            // These four names must match the ones getModelFileNames gives for the same editions.
            // The vocabulary is not in the set, as modelsExist looks for it separately.
            return {std::string(ModelNames::ASR::preprocessorFile), std::string(ModelNames::ASR::encoderFile),
                    std::string(ModelNames::ASR::decoderFile), std::string(ModelNames::ASR::jointV3File)};
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    configuration.computeUnits =
        platform::Environment::get("CI").has_value() ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

AsrModels AsrModels::loadLocal(const fs::path& folder, AsrModelVersion version,
                               std::optional<MLModelConfiguration> configuration, ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits, const BundleLoader& loader) {
    const MLModelConfiguration base = configuration.value_or(defaultConfiguration());
    const FileNames names = getModelFileNames(version, encoderPrecision);

    // The vocabulary is read and checked before any model is loaded, so an incomplete one fails
    // early. For v2 the blank id is 1024, so ids 0 to 1023 must all be there.
    auto vocabulary =
        std::make_shared<const AsrVocabulary>(AsrVocabularyFile::parse(folder / names.vocabulary, asrModelsLogger()));
    if (!AsrVocabularyFile::coversEveryTokenBelow(*vocabulary, AsrModelVersions::blankId(version))) {
        throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
    }

    AsrModels models;
    const bool fused = AsrModelVersions::hasFusedEncoder(version);
    // A fused edition has no separate encoder: the member keeps its default value, and
    // encoderComputeUnits has no effect.
    if (!fused) {
        models.encoder = loadComponent(folder, names.encoder, encoderComputeUnits.value_or(base.computeUnits), base, loader);
    }
    const std::string ctcHead(ModelNames::ASR::ctcHeadFile);
    // The CTC head is optional. Its absence is no error, but a head that is present goes through
    // the same loading as the other parts, and an exception from it ends the call.
    if (pathExists(folder / ctcHead)) models.ctcHead = loadComponent(folder, ctcHead, base.computeUnits, base, loader);
    // In a fused edition the preprocessor also does the encoder's work and so gets the configured
    // units. Otherwise it runs on the CPU, whatever the configuration asks for.
    models.preprocessor = loadComponent(folder, std::string(ModelNames::ASR::preprocessorFile),
                                        fused ? base.computeUnits : MLComputeUnits::cpuOnly, base, loader);
    models.decoder = loadComponent(folder, names.decoder, base.computeUnits, base, loader);
    models.joint = loadComponent(folder, names.joint, base.computeUnits, base, loader);
    // This is the shared base configuration; the units chosen separately for the encoder and
    // preprocessor are not recorded in it.
    models.configuration = base;
    models.vocabulary = std::move(vocabulary);
    models.version = version;
    return models;
}

// Only existence is tested, nothing is opened. One absent bundle or an absent vocabulary is enough
// for false.
bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path repository = repositoryFolder(folder, version);
    for (const auto& name : getRequiredModels(version, encoderPrecision)) {
        if (!pathExists(repository / name)) return false;
    }
    return pathExists(repository / getModelFileNames(version, encoderPrecision).vocabulary);
}

bool AsrModels::modelsExist(const fs::path& folder) {
    std::string path = folder.string();
    // The whole path is searched, so a parent folder's name can select the edition too. Going
    // through unsigned char keeps tolower defined for bytes outside ASCII.
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto hint = [](AsrModelVersion version) -> std::string {
        if (version == AsrModelVersion::tdtCtc110m) return "parakeet-tdt-ctc-110m";
        if (version == AsrModelVersion::tdtJa) return "parakeet-ja";
        std::string text(name(repo(version)));
        // The 7 is the length of the suffix being removed: a name such as Abc-coreml becomes abc
        // after lowercasing.
        if (const auto at = text.find("-coreml"); at != std::string::npos) text.erase(at, 7);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    // The first hint found in the path wins, so the order of the list matters when several would
    // match. A path without a hint is checked as v3.
    AsrModelVersion chosen = AsrModelVersion::v3;
    for (const auto version : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3,
                               AsrModelVersion::vantor, AsrModelVersion::kelmar, AsrModelVersion::tdtJa}) {
        if (path.find(hint(version)) != std::string::npos) {
            chosen = version;
            break;
        }
    }
    return modelsExist(folder, chosen, ParakeetEncoderPrecision::int8);
}

// Tries to load each needed part and discards it again, stopping at the first failure. True says
// that these parts load on the CPU; the vocabulary is only known to exist, and the optional CTC
// head is not tried.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                             const BundleLoader& loader) {
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version, encoderPrecision)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    MLModelConfiguration cpu;
    cpu.computeUnits = MLComputeUnits::cpuOnly;
    const fs::path repository = repositoryFolder(folder, version);
    const FileNames names = getModelFileNames(version, encoderPrecision);
    std::vector<std::pair<const char*, std::string>> parts{{"Preprocessor", std::string(ModelNames::ASR::preprocessorFile)}};
    // The encoder is left out for a fused edition, as in loadLocal; trying to load it would reject
    // a complete folder that has no such file.
    if (!AsrModelVersions::hasFusedEncoder(version)) parts.emplace_back("Encoder", names.encoder);
    parts.emplace_back("Decoder", names.decoder);
    parts.emplace_back("Joint", names.joint);
    for (const auto& [label, file] : parts) {
        try {
            if (loader) loader(repository / file, cpu);
            else coreml::MLModel::load(repository / file, cpu);
        } catch (const std::exception& error) {
            asrModelsLogger().error(std::string("Model validation failed: ") + label + " - " + error.what());
            return false;
        }
    }
    return true;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(repo(version)));
}

}  // namespace sonwright
