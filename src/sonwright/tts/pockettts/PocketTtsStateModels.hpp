#pragma once
// The two functions of the stateful pipeline model, both loaded from "pocket_state.mlmodelc":
// "prefill" writes conditioning vectors into the model's key-value state, "generate" makes
// one latent frame from it. A plain value; the models are shared.

#include <memory>

namespace coreml {
class MLModel;
}

namespace sonwright {

struct PocketTtsStateModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> generate;
};

}  // namespace sonwright
