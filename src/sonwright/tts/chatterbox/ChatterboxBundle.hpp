#pragma once
// What both Chatterbox bundles hold alike: the prefill, stateful decode, flow and vocoder
// models, the default voice and the repository folder they came from. ChatterboxModels and
// ChatterboxNanoModels add the tokenizer and tables of their model. A loaded bundle is
// immutable and shared: copies share the models and voice, any thread may read them.

#include <filesystem>
#include <memory>

#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

struct ChatterboxBundle {
    std::shared_ptr<const coreml::MLModel> prefill;
    std::shared_ptr<const coreml::MLModel> decode;
    std::shared_ptr<const coreml::MLModel> flow;
    std::shared_ptr<const coreml::MLModel> vocoder;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;
};

}  // namespace sonwright
