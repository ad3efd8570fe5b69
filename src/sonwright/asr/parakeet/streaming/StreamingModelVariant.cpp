/*
 * One table ties each streaming variant to its names, repository, engine family and chunk
 * settings, and the lookups and the factory all read from it. A variant's enum value is its row
 * index, so table and enum must keep the same order. Text is turned back into a variant or family
 * by comparing it with the raw name of each known value. createManager chooses the engine class by
 * family and hands it the settings from the row.
 */
#include "sonwright/asr/parakeet/streaming/StreamingModelVariant.hpp"

#include "sonwright/asr/parakeet/streaming/StreamingEouAsrManager.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/StreamingUnifiedAsrManager.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedAsrManager.hpp"

namespace sonwright {

namespace {

// A row fills only the settings of its own family and leaves the others empty or 0. The views
// point to string literals, so names returned from here stay valid for the whole run.
struct Entry {
    std::string_view rawValue;
    std::string_view displayName;
    Repo repo;
    EngineFamily family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    std::int64_t chunkFrames;  // unified streaming only (0 otherwise)
    std::int64_t rightFrames;
};

// Too many rows fail to compile, but missing ones would silently become empty entries. In the
// unified streaming rows, the time in the name is (chunkFrames + rightFrames) × 80 ms: 7 + 1 gives
// 640 and 13 + 13 gives 2080.
constexpr std::array<Entry, 11> entries{{
    {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, EngineFamily::parakeetEou,
     StreamingChunkSize::ms160, std::nullopt, 0, 0},
    {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, EngineFamily::parakeetEou,
     StreamingChunkSize::ms320, std::nullopt, 0, 0},
    {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, EngineFamily::parakeetEou,
     StreamingChunkSize::ms1280, std::nullopt, 0, 0},
    {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, EngineFamily::nemotron, std::nullopt,
     NemotronChunkSize::ms2240, 0, 0},
    {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, EngineFamily::nemotron, std::nullopt,
     NemotronChunkSize::ms1120, 0, 0},
    {"nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, EngineFamily::nemotron, std::nullopt,
     NemotronChunkSize::ms560, 0, 0},
    {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Repo::parakeetUnified, EngineFamily::parakeetUnified,
     std::nullopt, std::nullopt, 13, 13},
    {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Repo::parakeetUnified, EngineFamily::parakeetUnified,
     std::nullopt, std::nullopt, 7, 7},
    {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Repo::parakeetUnified, EngineFamily::parakeetUnified,
     std::nullopt, std::nullopt, 2, 2},
    {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Repo::parakeetUnified, EngineFamily::parakeetUnified,
     std::nullopt, std::nullopt, 7, 1},
    {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified,
     EngineFamily::parakeetUnified, std::nullopt, std::nullopt, 0, 0},
}};

// The index is not checked, so variant must be one of the declared enum values.
const Entry& entry(StreamingModelVariant variant) { return entries[static_cast<std::size_t>(variant)]; }

// All unified variants share the left context of 70 frames; fields not set here keep
// UnifiedConfig's defaults.
UnifiedConfig unifiedGeometry(std::int64_t chunkFrames, std::int64_t rightFrames) {
    UnifiedConfig config;
    config.leftFrames = 70;
    config.chunkFrames = chunkFrames;
    config.rightFrames = rightFrames;
    return config;
}

}  // namespace

std::string_view rawValue(StreamingModelVariant variant) { return entry(variant).rawValue; }

std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text) {
    for (const auto variant : allStreamingModelVariants) {
        // The match is exact, including case, so "parakeet-eou-160ms" is found while
        // "Parakeet-EOU-160ms" gives nullopt.
        if (rawValue(variant) == text) return variant;
    }
    return std::nullopt;
}

std::string_view rawValue(EngineFamily family) {
    switch (family) {
        case EngineFamily::parakeetEou: return "parakeet-eou";
        case EngineFamily::nemotron: return "nemotron";
        case EngineFamily::parakeetUnified: return "parakeet-unified";
    }
    // Reached only by a value outside the enum. With no default label in the switch, compilers can
    // warn when a new family is not handled.
    return "parakeet-eou";
}

std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view text) {
    for (const auto family : allEngineFamilies) {
        if (rawValue(family) == text) return family;
    }
    return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) { return entry(variant).displayName; }
Repo repo(StreamingModelVariant variant) { return entry(variant).repo; }
EngineFamily engineFamily(StreamingModelVariant variant) { return entry(variant).family; }
// Empty for variants of the other families, so check the family or the result before
// dereferencing.
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) { return entry(variant).eou; }
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) { return entry(variant).nemotron; }

std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) {
    const Entry& e = entry(variant);
    // Zero chunk frames mark the offline batch row as well as the rows of other families, so
    // nullopt alone does not tell which family a variant belongs to.
    if (e.chunkFrames == 0) return std::nullopt;
    return unifiedGeometry(e.chunkFrames, e.rightFrames);
}

std::shared_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   std::optional<coreml::MLModelConfiguration> configuration) {
    // The factory's default is the platform's, not the engines' own.
    const coreml::MLModelConfiguration given = configuration.value_or(coreml::MLModelConfiguration{});
    switch (engineFamily(variant)) {
        case EngineFamily::parakeetEou:
            // The dereference relies on every parakeetEou row in the table filling its eou column.
            return std::make_shared<StreamingEouAsrManager>(given, *eouChunkSize(variant), 1'280, false);
        case EngineFamily::nemotron:
            return std::make_shared<StreamingNemotronAsrManager>(given, nemotronChunkSize(variant));
        case EngineFamily::parakeetUnified:
            // Within this family, a missing streaming geometry is what selects the batch engine
            // below. The 640ms row, for instance, gives 7 chunk and 1 right frames and gets the
            // streaming engine.
            if (const auto config = unifiedConfig(variant)) {
                return std::make_shared<StreamingUnifiedAsrManager>(given, *config, UnifiedEncoderPrecision::int8);
            }
            // The offline row stores zeros, so the geometry is given here as 13 and 13, the same
            // frames as the 2080ms row.
            return std::make_shared<UnifiedAsrManager>(given, unifiedGeometry(13, 13), UnifiedEncoderPrecision::int8);
    }
    // Only a family value outside the enum gets here; each declared family returns from the
    // switch.
    return nullptr;
}

}  // namespace sonwright
