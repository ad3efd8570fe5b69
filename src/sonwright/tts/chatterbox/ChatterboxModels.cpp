/*
 * Assembles the Multilingual bundle in two stages. A shared repository description names the files
 * and messages, and its load() fills in the models and folder. The auxiliary loader then reads
 * tokenizer, tables and voice from that folder, checks them against each other and attaches them
 * to the bundle.
 */
#include "sonwright/tts/chatterbox/ChatterboxModels.hpp"

#include "coreml/MLModel.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/tts/chatterbox/ChatterboxRepository.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"

namespace sonwright {

namespace {

using Names = ModelNames::Chatterbox;

const AppLogger& chatterboxModelsLogger() {
    static const AppLogger instance("ChatterboxModels");
    return instance;
}

const ChatterboxRepository& repository() {
    // Built once and shared by all loads; it holds only names, messages and the logger, while
    // per-load results go into the caller's bundle.
    static const ChatterboxRepository instance{
        .repo = Repo::chatterbox,
        .assetPrefix = "chatterbox ",
        .downloadingMessage = "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026",
        .foundMessage = "Chatterbox assets found in cache at ",
        .modelNames = {std::string(Names::prefillFile), std::string(Names::decodeFile), std::string(Names::flowFile),
                       std::string(Names::vocoderFile)},
        .auxFiles = {Names::auxFiles.begin(), Names::auxFiles.end()},
        .variant = std::nullopt,
        .logger = chatterboxModelsLogger()};
    return instance;
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<std::filesystem::path>& directory,
                                        const DownloadProgressHandler& progressHandler,
                                        const ChatterboxTables::Dimensions& dimensions) {
    const auto& repo = repository();
    ChatterboxModels models;
    // Must come first: it sets models.repoDir, which the auxiliary step reads.
    repo.load(models, directory, progressHandler);
    // This callback may run a second time after a repair, so it reads every file afresh and keeps
    // its results in locals until all checks have passed.
    repo.loadAuxWithRepair(models.repoDir, [&] {
        const auto& dir = models.repoDir;
        auto tokenizer = std::make_shared<const ChatterboxTokenizer>(dir / Names::tokenizerFile);
        auto tables = std::make_shared<const ChatterboxTables>(ChatterboxTables::load(dir / Names::tablesFile));
        auto voice = std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(dir / Names::defaultVoiceFile));
        ChatterboxTables::validate(*tables, *voice, dimensions);
        // The tokenizer is checked against the row count of the table just loaded, not a fixed
        // constant.
        tokenizer->validate(tables->textEmb.rows);
        models.tokenizer = std::move(tokenizer);
        models.tables = std::move(tables);
        models.voice = std::move(voice);
    });
    return models;
}

}  // namespace sonwright
