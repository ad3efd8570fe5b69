#pragma once
// The typed contents of a bundle's "metadata.json": the model type, feature schemas with
// their shape constraints, and the creator's metadata. Read by one function that checks
// every key it relies on and names the file and the key when one is wrong.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace coreml {

struct FeatureSchema {
    std::string name;
    std::string type;      // "MultiArray", "State", "Double", …
    std::string dataType;  // "Float32", "Float16", "Double", "Int32", "Int8"; empty when not an array
    std::vector<std::int64_t> shape;
    bool isOptional = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;  // upper bound -1 = unbounded
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::string shortDescription;

    bool hasShapeFlexibility() const { return !shapeRange.empty() || !enumeratedShapes.empty(); }
    // Whether an array of `shape` is acceptable; otherwise `why` says what is wrong.
    bool accepts(const std::vector<std::int64_t>& candidate, std::string* why) const {
        return accepts(candidate.data(), candidate.data() + candidate.size(), why);
    }
    bool accepts(const std::int64_t* first, const std::int64_t* last, std::string* why) const;
};

struct FunctionSchema {
    std::string name;
    std::vector<FeatureSchema> inputs;
    std::vector<FeatureSchema> outputs;
    std::vector<FeatureSchema> states;
};

struct BundleMetadata {
    std::string modelTypeName;
    int specificationVersion = 0;
    std::vector<FeatureSchema> inputs;
    std::vector<FeatureSchema> outputs;
    std::vector<FeatureSchema> states;
    std::map<std::string, std::string> userDefined;
    std::string shortDescription;
    std::string author;
    std::string license;
    std::string version;
    std::vector<FunctionSchema> functions;
    std::string defaultFunctionName;

    // The schema of `function` (the top-level lists when the bundle has no per-function ones).
    FunctionSchema schemaFor(const std::string& function) const;
};

// Reads and checks "metadata.json". Throws MilError::Kind::malformedBundle.
BundleMetadata readBundleMetadata(const std::filesystem::path& file);
BundleMetadata parseBundleMetadata(const std::string& json, const std::string& fileName);

}  // namespace coreml
