/*
 * Supplies the shared default decoder settings and writes a settings value as JSON for logs.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtConfig.hpp"

#include <nlohmann/json.hpp>

namespace sonwright {

const TdtConfig& TdtConfig::defaultConfig() {
    // Initialised on first use; C++ makes that thread-safe, and the constness keeps later readers
    // free of locks.
    static const TdtConfig value{};
    return value;
}

void to_json(nlohmann::ordered_json& json, const TdtConfig& config) {
    // A new field must be added here by hand to appear.
    json = nlohmann::ordered_json{{"includeTokenDuration", config.includeTokenDuration},
                                  {"maxSymbolsPerStep", config.maxSymbolsPerStep},
                                  {"durationBins", config.durationBins},
                                  {"blankId", config.blankId},
                                  {"boundarySearchFrames", config.boundarySearchFrames},
                                  {"maxTokensPerChunk", config.maxTokensPerChunk},
                                  {"consecutiveBlankLimit", config.consecutiveBlankLimit}};
}

}  // namespace sonwright
