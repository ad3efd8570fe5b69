/*
 * Gathers the four models and the PLDA psi vector of the offline pipeline into one record. load
 * asks the hub twice, because compute units are given per call and the filter bank needs its own,
 * and picks each model out of the answers by file name. The psi vector comes last, from a JSON
 * file under the same directory, which on a fresh cache is there only after the hub has fetched
 * it. Every failure leaves as an exception, so a caller gets a complete record or none.
 */
#include "sonwright/diarizer/offline/OfflineDiarizerModels.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "coreml/MLModel.hpp"
#include "platform/JsonInput.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/Base64.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace fs = std::filesystem;

namespace sonwright {

namespace {

using Names = ModelNames::OfflineDiarizer;

// Built on first use; C++ makes the initialisation of a local static thread-safe, which matters
// because load may run on any thread.
const AppLogger& offlineDiarizerModelsLogger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// The model of `file` from a load's answer, or modelNotLoaded with `name`.
std::shared_ptr<coreml::MLModel> take(const ModelHub::Models& models, std::string_view file, std::string_view name) {
    // The file name is the key of the answer, while name serves the error text alone. An entry
    // holding a null pointer counts as missing, so the models that load puts in its record are
    // never null.
    const auto found = models.find(std::string(file));
    if (found == models.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
    return found->second;
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    // Reported with the fixed code io_error and the path: the caller learns which file failed, but
    // not the system's reason.
    if (!stream) {
        throw fs::filesystem_error("Cannot open the PLDA parameters file", path,
                                   std::make_error_code(std::errc::io_error));
    }
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) {
        throw fs::filesystem_error("Cannot read the PLDA parameters file", path,
                                   std::make_error_code(std::errc::io_error));
    }
    return text;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::string OfflineDiarizerModels::computeUnitsName(std::int32_t rawValue) {
    switch (rawValue) {
        case 0: return ".cpuOnly";
        case 1: return ".cpuAndGPU";
        case 2: return ".all";
        case 3: return ".cpuAndNeuralEngine";
        default: return ".unknown";
    }
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& from,
                                                  const std::optional<coreml::MLModelConfiguration>& configuration,
                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path directory = from.value_or(defaultModelsDirectory());
    offlineDiarizerModelsLogger().info("Loading offline diarization models from " + directory.string());
    const auto started = std::chrono::steady_clock::now();
    const auto computeUnits = configuration ? configuration->computeUnits : coreml::MLComputeUnits::all;
    const std::string variant = "offline";

    OfflineDiarizerModels models;
    // These three share the caller's compute units and so fit in one request.
    const auto first = ModelHub::loadModels(
        Repo::diarizer,
        {std::string(Names::segmentationFile), std::string(Names::embeddingFile), std::string(Names::pldaRhoFile)},
        directory, computeUnits, variant, DownloadConfig::defaultConfig, progressHandler);
    models.segmentationModel = take(first, Names::segmentationFile, Names::segmentation);
    models.embeddingModel = take(first, Names::embeddingFile, Names::embedding);
    models.pldaRhoModel = take(first, Names::pldaRhoFile, Names::pldaRho);

    // The filter bank computes features the embedding model was trained on in full precision.
    const auto second = ModelHub::loadModels(Repo::diarizer, {std::string(Names::fbankFile)}, directory,
                                             coreml::MLComputeUnits::cpuOnly, variant, DownloadConfig::defaultConfig,
                                             progressHandler);
    // Looked up in the second answer; the first request did not ask for this file.
    models.fbankModel = take(second, Names::fbankFile, Names::fbank);

    // Gets the models root, the same folder the hub was given, since loadPLDAPsi tries the
    // repository folders below it by itself.
    models.pldaPsi = loadPLDAPsi(directory);
    // Taken after the psi vector is read, so finding and decoding that file counts towards the
    // duration too.
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    offlineDiarizerModelsLogger().info(
        "Offline diarization models ready (compile: " + NumberText::fixed(models.compilationDuration, 3) +
        "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(coreml::rawValue(computeUnits)) +
        ", fbank=" + computeUnitsName(coreml::rawValue(coreml::MLComputeUnits::cpuOnly)) + ")");
    return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    const std::string file(Names::pldaParameters);
    // The order is the precedence: a file lying directly in the directory wins over the one in the
    // repository folder.
    const std::array<fs::path, 4> candidates = {
        directory / file,
        directory / "speaker-diarization" / file,
        directory / "speaker-diarization-coreml" / file,
        directory / "speaker-diarization-offline" / file,
    };
    std::optional<fs::path> chosen;
    for (const auto& candidate : candidates) {
        // With an error code instead of an exception, a candidate that cannot be examined, say for
        // lack of permission, counts as absent and the search goes on.
        std::error_code error;
        if (fs::exists(candidate, error)) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

    // Reasons handed to the callback become a processingFailed that names the file; the callback
    // leaves by throwing and never returns to the parser.
    const auto json = platform::JsonInput::parse(readWholeFile(*chosen), [&](const std::string& reason) {
        throw OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters in " + chosen->string() +
                                                        ": " + reason);
    });
    // One maker for all the shape errors below, so a missing key, a wrong type and bad base64 give
    // the same text.
    const auto failed = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!json.is_object()) throw failed();
    const auto tensors = json.find("tensors");
    // The end test has to come first in this and the following checks, because an end iterator
    // must not be dereferenced.
    if (tensors == json.end() || !tensors->is_object()) throw failed();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw failed();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw failed();
    // get_ref reads the string in place without copying it, and would throw a type error of its
    // own had is_string not been checked above.
    const auto bytes = Base64::decode(data->get_ref<const std::string&>());
    if (!bytes) throw failed();
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // Little-endian 32-bit floats, the byte order of every machine this library builds for.
    static_assert(std::endian::native == std::endian::little);
    // Whole floats only: 12 bytes give 3 values, and the size check above guarantees at least one.
    std::vector<double> values(bytes->size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        float value = 0.0f;
        // Copied byte by byte because the decoded buffer need not be aligned for a float; value i
        // starts at byte 4 × i, so value 3 at byte 12.
        std::memcpy(&value, bytes->data() + 4 * i, sizeof value);
        // One NaN or infinity would make every responsibility and ELBO of VBx NaN and merge
        // speakers without a word: refuse the file instead.
        if (!std::isfinite(value)) {
            throw OfflineDiarizationError::processingFailed("PLDA psi value " + std::to_string(i) + " in " +
                                                            chosen->string() + " is not a finite number");
        }
        // Widening a float to a double is exact, so nothing is rounded here.
        values[i] = value;
    }
    return values;
}

}  // namespace sonwright
