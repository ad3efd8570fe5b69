#pragma once
// The top-level message of a model package's "model.mlmodel" (CoreML.Specification.Model):
// its specification version, which kind of model it holds, the model description (features,
// functions, metadata) and, for ML programs, the program.
//
// Only ML programs (Model field 502) are decoded in full; for every other kind the field
// number is kept so that the caller can refuse the model by name. Throws MLModelError
// malformedBundle for wire errors and inconsistent descriptions, unsupportedOperation for
// program element types or opsets the runtime does not know. Stateless.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "coreml/mil/BundleMetadata.hpp"
#include "coreml/mil/Program.hpp"

namespace coreml {

struct ModelSpecification {
    static constexpr std::uint32_t mlProgramField = 502;

    int specificationVersion = 0;
    bool isUpdatable = false;
    std::uint32_t typeField = 0;              // the Model.Type field present; 0 when none
    BundleMetadata description;               // modelTypeName is left empty
    std::span<const std::byte> descriptionBytes;  // the ModelDescription as stored
    std::optional<Program> program;           // ML programs only

    bool isMLProgram() const { return typeField == mlProgramField; }
};

// Decodes `bytes` (kept alive by the caller); `source` names the file in messages.
ModelSpecification decodeModelSpecification(std::span<const std::byte> bytes, const std::string& source);

// The name of a Model.Type field ("mlProgram", "neuralNetwork", "pipeline", …), or
// "field N" for one this runtime does not name.
std::string modelTypeFieldName(std::uint32_t field);

}  // namespace coreml
