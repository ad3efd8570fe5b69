#pragma once
// Compilation of a model package ("X.mlpackage") into a compiled bundle ("X.mlmodelc"):
// the package's protobuf program is printed as program text ("model.mil"), every weight it
// references is checked and copied into one fresh weight file ("weights/weight.bin"), the
// model description becomes "metadata.json" and is embedded in "coremldata.bin".
// MLModel::compileModel adds the staging folder and the final rename around it. Compilations
// share no state: several may run at once, each into its own folder.

#include <filesystem>

namespace coreml {

// Writes the bundle's files into the existing folder `bundle`. Throws as MLModel::compileModel;
// on failure `bundle` may hold some of the files (the caller removes it).
void writeCompiledBundle(const std::filesystem::path& package, const std::filesystem::path& bundle);

}  // namespace coreml
