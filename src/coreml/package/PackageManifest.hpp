#pragma once
// The "Manifest.json" of a model package: which item is the root model specification.
//
//     { "fileFormatVersion": "1.0.0",
//       "itemInfoEntries": { "<id>": { "path": "com.apple.CoreML/model.mlmodel", … }, … },
//       "rootModelIdentifier": "<id>" }
//
// Item paths are relative to the package's "Data" folder. Throws MLModelError
// malformedBundle naming the manifest and the key when the file is missing, is not JSON, lacks
// a key, names an item that is not listed, or points outside "Data". Stateless.

#include <filesystem>
#include <string>

namespace coreml {

struct PackageManifest {
    std::string fileFormatVersion;
    std::string rootModelIdentifier;
    std::filesystem::path rootModelPath;  // relative to Data/, checked to stay inside it

    // Reads `package`/Manifest.json.
    static PackageManifest read(const std::filesystem::path& package);
    static PackageManifest parse(const std::string& json, const std::string& fileName);
};

}  // namespace coreml
