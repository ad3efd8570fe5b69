#pragma once
// What this model runtime can run beyond plain predictions. Families whose models need more
// ask here before loading them rather than failing inside a prediction; tests hand a family
// reduced capabilities to reach its refusal. A plain value.

namespace coreml {

struct MLRuntimeCapabilities {
    // Models that keep buffers between predictions (MLModel::makeState and the state overload
    // of MLModel::prediction).
    bool statefulModels = true;
    // Bundles holding several functions, one chosen by MLModelConfiguration::functionName.
    bool multiFunctionModels = true;

    // What this runtime supports: everything above.
    static constexpr MLRuntimeCapabilities current() { return {}; }

    bool operator==(const MLRuntimeCapabilities&) const = default;
};

}  // namespace coreml
