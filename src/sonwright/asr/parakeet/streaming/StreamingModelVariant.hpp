#pragma once
// The catalogue of the eleven streaming set-ups, with the factory that builds an engine for each.
//
//     const auto variant = streamingModelVariantFromRawValue("parakeet-unified-320ms");
//     auto engine = createManager(*variant);     // not loaded yet
//     engine->loadModels();
//
// Pure constants and a factory; any thread.

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/parakeet/streaming/StreamingChunkSize.hpp"
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronChunkSize.hpp"
#include "sonwright/asr/parakeet/unified/UnifiedConfig.hpp"
#include "sonwright/download/Repo.hpp"

namespace sonwright {

class StreamingAsrManager;

enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
};

enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

inline constexpr std::array<StreamingModelVariant, 11> allStreamingModelVariants = {
    StreamingModelVariant::parakeetEou160ms,      StreamingModelVariant::parakeetEou320ms,
    StreamingModelVariant::parakeetEou1280ms,     StreamingModelVariant::nemotron2240ms,
    StreamingModelVariant::nemotron1120ms,        StreamingModelVariant::nemotron560ms,
    StreamingModelVariant::parakeetUnified2080ms, StreamingModelVariant::parakeetUnified1120ms,
    StreamingModelVariant::parakeetUnified320ms,  StreamingModelVariant::parakeetUnified640ms,
    StreamingModelVariant::parakeetUnifiedOffline15s};

inline constexpr std::array<EngineFamily, 3> allEngineFamilies = {EngineFamily::parakeetEou, EngineFamily::nemotron,
                                                                 EngineFamily::parakeetUnified};

// "parakeet-eou-160ms" … "parakeet-unified-offline-15s".
std::string_view rawValue(StreamingModelVariant variant);
// Exact, case-sensitive match; any other text gives nullopt.
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text);
// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view rawValue(EngineFamily family);
std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view text);

// "Parakeet EOU 120M (160ms)" … "Parakeet Unified 0.6B (offline 15s batch)", for menus and logs.
std::string_view displayName(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
EngineFamily engineFamily(StreamingModelVariant variant);
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
// Left 70 and the variant's chunk and look-ahead; none for the offline variant (whose engine
// is built with 70/13/13).
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

// A new engine for `variant`, its models not loaded. `configuration` is handed to the engine
// as given; absent, the engine gets a default model configuration (all compute units).
std::shared_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant, std::optional<coreml::MLModelConfiguration> configuration = std::nullopt);

}  // namespace sonwright
