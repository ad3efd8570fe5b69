#pragma once
// The entry point of the bundle reader: turns a compiled model bundle (X.mlmodelc) into the
// backend that runs it. MLModel::load calls it; nothing else should.

#include <filesystem>
#include <memory>

#include "coreml/MLModelConfiguration.hpp"
#include "coreml/ModelBackend.hpp"

namespace coreml {

// Reads and plans the bundle at `bundlePath` for `configuration` (its function name selects
// the function of a multi-function model). Throws MLModelError: malformedBundle when the
// folder or a file in it is missing or unreadable, unsupportedOperation when the bundle is
// whole but uses something the runtime cannot run.
std::shared_ptr<ModelBackend> loadCompiledBundle(const std::filesystem::path& bundlePath,
                                                 const MLModelConfiguration& configuration);

}  // namespace coreml
