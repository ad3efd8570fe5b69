#pragma once
// The output names of a PocketTTS transformer model (the text conditioner or the flow language
// model step): its per-layer key-value caches and position counters, and for the flow
// language model the transformer output and the end-of-speech logit. The GPU builds name
// their state outputs freely, so discover() finds them by shape and orders them by the
// numbers in their names; the Neural Engine builds use fixed names (aneKeys).
//
//     auto keys = PocketTtsLayerKeys::discover(*model, PocketTtsLayerKeys::ModelKind::flowLM, 6, "flowlm_step");
//     keys.cacheKeys[layer];   // "new_cache_1", …
//
// An immutable value; discovery is a pure function of the model's description (any thread).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace coreml {
class MLModel;
struct MLModelDescription;
}  // namespace coreml

namespace sonwright {

enum class PocketTtsLayerKeysDiscoveryErrorKind {
    shapeMismatch,         // not as many [2, 1, 512, 16, 64] cache outputs as layers
    positionMismatch,      // not as many [1] position outputs as layers
    missingFlowLMOutputs,  // a flow language model without its transformer output or logit
};

struct PocketTtsLayerKeys {
    enum class ModelKind { conditioner, flowLM };

    class DiscoveryError : public KindedError<PocketTtsLayerKeysDiscoveryErrorKind> {
    public:
        // "PocketTTS layer-key discovery on <model>: expected <n> cache outputs, found <m>".
        static DiscoveryError shapeMismatch(std::string modelName, std::int64_t expectedLayers, std::int64_t actualCaches);
        // "PocketTTS layer-key discovery on <model>: <n> cache outputs but <m> position outputs".
        static DiscoveryError positionMismatch(std::string modelName, std::int64_t cacheCount, std::int64_t positionCount);
        // "PocketTTS <model> missing flowlm outputs (transformer=<bool>, eos=<bool>)".
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

        const std::string& modelName() const noexcept { return detail(); }

    private:
        DiscoveryError(Kind kind, std::string description, std::string modelName)
            : KindedError(kind, std::move(description), std::move(modelName)) {}
    };

    std::vector<std::string> cacheKeys;  // per layer: the stacked key-value cache, or the key cache
    std::optional<std::vector<std::string>> vCacheKeys;  // per layer value caches, when separate
    std::vector<std::string> positionKeys;              // per layer position counters
    std::optional<std::string> transformerOut;          // flow language model only
    std::optional<std::string> eosLogit;                // flow language model only

    bool operator==(const PocketTtsLayerKeys&) const = default;

    // Classifies the model's multi-array outputs by shape: [2, 1, 512, 16, 64] caches, [1]
    // positions, [1, 1, 1024] the transformer output, [1, 1, 1] the end-of-speech logit (of
    // two alike, the later in the description wins). Caches are ordered by their layer index
    // (new_cache_<n>… gives (n − 1) / 2), positions by trailing number, names without one last
    // and ties by name. Throws DiscoveryError when the counts differ from `expectedLayers` or
    // a flow language model lacks one of its two outputs; `modelName` only names the model in
    // the message. A conditioner's result has no transformer output or logit.
    static PocketTtsLayerKeys discover(const coreml::MLModel& model, ModelKind kind, std::int64_t expectedLayers,
                                       std::string_view modelName);
    static PocketTtsLayerKeys discover(const coreml::MLModelDescription& description, ModelKind kind,
                                       std::int64_t expectedLayers, std::string_view modelName);

    // The fixed names of the Neural Engine builds: new_k_cache<i>, new_v_cache<i>,
    // new_position<i> for each layer, and for the flow language model "transformer_out" and
    // "is_eos".
    static PocketTtsLayerKeys aneKeys(std::int64_t layers, ModelKind kind);

    // The number the name ends with (the longest run of numeric characters at its end, read as
    // a decimal integer); nullopt when it ends otherwise or the run does not read as a 64-bit
    // integer.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);
};

}  // namespace sonwright
