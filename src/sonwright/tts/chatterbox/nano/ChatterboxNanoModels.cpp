/*
 * Describes the Nano repository of one capacity and fills a bundle from it. The description goes
 * to the shared repository code, which finds or downloads the folder and loads the models; the
 * auxiliary files are then read from that folder, checked against each other and attached. The
 * models must come first, because that step also sets the folder the rest is read from.
 */
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoModels.hpp"

#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/chatterbox/ChatterboxRepository.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoTokenizer.hpp"

namespace sonwright {

namespace {

using Names = ModelNames::ChatterboxNano;

const AppLogger& chatterboxNanoModelsLogger() {
    static const AppLogger instance("ChatterboxNanoModels");
    return instance;
}

// Prefill and decode are common to both capacities; just the flow and vocoder file names change.
// The variant is set for the extended capacity alone, so the standard one passes nullopt.
ChatterboxRepository repository(ChatterboxNanoOutputCapacity capacity) {
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    return {.repo = Repo::chatterboxNano,
            .assetPrefix = "chatterbox-nano ",
            .downloadingMessage = "Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026",
            .foundMessage = "Chatterbox Nano assets found in cache at ",
            .modelNames = {std::string(Names::prefillFile), std::string(Names::decodeFile),
                           std::string(extended ? Names::flowFileExtended : Names::flowFile),
                           std::string(extended ? Names::vocoderFileExtended : Names::vocoderFile)},
            .auxFiles = {Names::auxFiles.begin(), Names::auxFiles.end()},
            .variant = extended ? std::optional<std::string>(rawValue(capacity)) : std::nullopt,
            .logger = chatterboxNanoModelsLogger()};
}

}  // namespace

ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<std::filesystem::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler,
                                                const ChatterboxTables::Dimensions& dimensions) {
    const auto repo = repository(capacity);
    ChatterboxNanoModels models;
    models.capacity = capacity;
    repo.load(models, directory, progressHandler);
    // This block may run a second time after a repair, so it builds everything in locals and
    // assigns to the bundle only once all checks have passed. A failed attempt therefore leaves no
    // half-filled tokenizer, tables or voice behind.
    repo.loadAuxWithRepair(models.repoDir, [&] {
        const auto& dir = models.repoDir;
        auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(dir / Names::vocabFile, dir / Names::mergesFile,
                                                                         dir / Names::addedTokensFile);
        auto tables = std::make_shared<const ChatterboxTables::Nano>(ChatterboxTables::loadNano(dir / Names::tablesFile));
        auto voice = std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(dir / Names::defaultVoiceFile));
        ChatterboxTables::validateNano(*tables, *voice, dimensions);
        // Token ids are later used as row numbers of textEmb, so the tokenizer is held to the row
        // count of the table actually loaded.
        tokenizer->validate(tables->textEmb.rows);
        models.tokenizer = std::move(tokenizer);
        models.tables = std::move(tables);
        models.voice = std::move(voice);
    });
    return models;
}

}  // namespace sonwright
