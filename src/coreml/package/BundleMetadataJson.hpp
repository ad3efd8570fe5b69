#pragma once
// The "metadata.json" of a compiled bundle, written from a package's model specification:
// a JSON array holding one object with the model type, the input, output and state schemas
// (schema values as strings, shapes as "[1, 80, 3000]"), the creator's metadata, the
// operation histogram and, for multi-function programs, one schema per function and the
// default function's name. The bundle reader reads it back into the same BundleMetadata.
// Stateless; safe to call from several threads.

#include <string>

#include "coreml/package/ModelSpecification.hpp"

namespace coreml {

// `specification` must hold a program.
std::string bundleMetadataJson(const ModelSpecification& specification);

}  // namespace coreml
