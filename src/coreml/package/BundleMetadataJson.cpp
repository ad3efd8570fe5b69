/*
 * Builds a compiled model's metadata text from its decoded specification. The entry point first
 * settles which function's schemas stand at the top level, then walks the program's operations
 * once to gather both the histogram and the set of computed element types, and finally fills one
 * JSON object in a fixed key order. Small helpers turn shapes and ranges into two kinds of
 * strings: bracketed lists for programs to parse and multiplication-sign forms for people to read.
 * The specification is only read.
 */
#include "coreml/package/BundleMetadataJson.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace coreml {
namespace {

using nlohmann::ordered_json;

constexpr const char* times = " \u00d7 ";

// An empty list gives "[]", so a scalar's shape still reads as a list.
std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "]";
}

std::string dimsText(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? times : "") + std::to_string(shape[k]);
    return text;
}

// A negative upper bound means unbounded, and equal bounds collapse to one number: (1, 1), (1,
// -1), (2, 5) reads "1 × 1... × 2...5".
std::string rangeText(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    std::string text;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const auto [lo, hi] = ranges[k];
        if (k > 0) text += times;
        text += std::to_string(lo);
        if (hi < 0) text += "...";
        else if (hi != lo) text += "..." + std::to_string(hi);
    }
    return text;
}

ordered_json featureJson(const FeatureSchema& f) {
    ordered_json j;
    j["name"] = f.name;
    j["type"] = f.type;
    // States carry an element type and shape as arrays do, but none of the flexibility keys below.
    const bool isArray = f.type == "MultiArray" || f.type == "State";
    if (isArray) {
        j["dataType"] = f.dataType;
        j["shape"] = listText(f.shape);
    }
    j["isOptional"] = f.isOptional ? "1" : "0";
    if (f.type == "MultiArray") {
        j["hasShapeFlexibility"] = f.hasShapeFlexibility() ? "1" : "0";
        // Ranges take precedence: enumerated shapes are written only when there are no ranges.
        // Each form gets a bracketed key, such as "[[1, 1], [1, -1]]", and a readable twin under
        // shapeFlexibility.
        if (!f.shapeRange.empty()) {
            std::string text = "[";
            for (std::size_t k = 0; k < f.shapeRange.size(); ++k) {
                text += (k ? ", [" : "[") + std::to_string(f.shapeRange[k].first) + ", " +
                        std::to_string(f.shapeRange[k].second) + "]";
            }
            j["shapeRange"] = text + "]";
            j["shapeFlexibility"] = rangeText(f.shapeRange);
        } else if (!f.enumeratedShapes.empty()) {
            std::string text = "[";
            std::string human;
            for (std::size_t k = 0; k < f.enumeratedShapes.size(); ++k) {
                text += (k ? ", " : "") + listText(f.enumeratedShapes[k]);
                human += (k ? " | " : "") + dimsText(f.enumeratedShapes[k]);
            }
            j["enumeratedShapes"] = text + "]";
            j["shapeFlexibility"] = human;
        }
    }
    // An optional array of type Float32 and shape 1, 80 reads "MultiArray (Float32 1 × 80)?". An
    // empty shape drops the dimensions along with their leading space.
    std::string formatted = f.type;
    if (isArray) formatted += " (" + f.dataType + (f.shape.empty() ? "" : " " + dimsText(f.shape)) + ")";
    j["formattedType"] = formatted + (f.isOptional ? "?" : "");
    j["shortDescription"] = f.shortDescription;
    return j;
}

ordered_json schemaJson(const std::vector<FeatureSchema>& features) {
    ordered_json list = ordered_json::array();
    for (const FeatureSchema& f : features) list.push_back(featureJson(f));
    return list;
}

// Adds to the caller's histogram and type set rather than returning new ones, so a single pair of
// them collects every function and nested block. Nested operations are counted under the enclosing
// function's prefix.
void countOperations(const Block& block, const std::string& prefix, std::map<std::string, int>& histogram,
                     std::set<ElementType>& computeTypes) {
    for (const Operation& op : block.operations) {
        ++histogram[prefix + op.type];
        // Constants and constexpr_ operations count in the histogram but not towards the
        // precision, since they supply stored values: a Float32 constant in an otherwise Float16
        // program leaves the precision at Float16.
        if (op.type != "const" && op.type.rfind("constexpr_", 0) != 0) {
            for (const NamedType& out : op.outputs) {
                if (out.type.kind == TypeSpec::Kind::tensor) computeTypes.insert(out.type.elementType);
            }
        }
        for (const Block& inner : op.blocks) countOperations(inner, prefix, histogram, computeTypes);
    }
}

// Names come out in the order tested here, whatever the set's order: int32 with fp16 gives "Mixed
// (Float16, Int32)". Other element types, such as booleans, are ignored, and if none of the three
// occurs the answer is "Float32".
std::string computePrecision(const std::set<ElementType>& types) {
    std::vector<std::string> names;
    if (types.contains(ElementType::fp16)) names.emplace_back("Float16");
    if (types.contains(ElementType::fp32)) names.emplace_back("Float32");
    if (types.contains(ElementType::int32)) names.emplace_back("Int32");
    if (names.empty()) return "Float32";
    if (names.size() == 1) return names.front();
    std::string text = "Mixed (";
    for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k];
    return text + ")";
}

}  // namespace

std::string bundleMetadataJson(const ModelSpecification& specification) {
    const BundleMetadata& d = specification.description;
    const Program& program = *specification.program;
    // Multi-function models describe each function apart; the top-level lists repeat the
    // default function's so that readers unaware of functions still see one.
    std::vector<FeatureSchema> inputs = d.inputs;
    std::vector<FeatureSchema> outputs = d.outputs;
    std::vector<FeatureSchema> states = d.states;
    if (!d.functions.empty()) {
        // The first function stands in when no name matches the default, so the top-level schemas
        // are filled whenever functions are described.
        const FunctionSchema* chosen = &d.functions.front();
        for (const FunctionSchema& f : d.functions) {
            if (f.name == d.defaultFunctionName) chosen = &f;
        }
        inputs = chosen->inputs;
        outputs = chosen->outputs;
        states = chosen->states;
    }
    std::map<std::string, int> histogram;
    std::set<ElementType> computeTypes;
    for (const Function& fn : program.functions) {
        std::string prefix = fn.opset;
        // Upper-cases the first letter by its ASCII distance, so "ios16" gives keys such as
        // "Ios16.conv". This relies on the opset starting with a lower-case letter.
        if (!prefix.empty()) prefix[0] = static_cast<char>(prefix[0] - 'a' + 'A');
        countOperations(fn.body, prefix + ".", histogram, computeTypes);
    }

    ordered_json j;
    j["metadataOutputVersion"] = "3.0";
    j["specificationVersion"] = specification.specificationVersion;
    // The nested braces make an object with one key, not a list of two strings.
    j["modelType"] = {{"name", "MLModelType_mlProgram"}};
    j["inputSchema"] = schemaJson(inputs);
    j["outputSchema"] = schemaJson(outputs);
    j["stateSchema"] = schemaJson(states);
    j["userDefinedMetadata"] = ordered_json::object();
    for (const auto& [key, value] : d.userDefined) j["userDefinedMetadata"][key] = value;
    j["mlProgramOperationTypeHistogram"] = ordered_json::object();
    // The histogram is a sorted map, so its keys appear alphabetically and the same program gives
    // the same text each time.
    for (const auto& [key, count] : histogram) j["mlProgramOperationTypeHistogram"][key] = count;
    j["computePrecision"] = computePrecision(computeTypes);
    j["isUpdatable"] = specification.isUpdatable ? "1" : "0";
    j["modelParameters"] = ordered_json::array();
    j["method"] = "predict";
    // Empty creator fields are left out altogether instead of being written as empty strings.
    if (!d.shortDescription.empty()) j["shortDescription"] = d.shortDescription;
    if (!d.author.empty()) j["author"] = d.author;
    if (!d.license.empty()) j["license"] = d.license;
    if (!d.version.empty()) j["version"] = d.version;
    if (!d.functions.empty()) {
        j["functions"] = ordered_json::array();
        for (const FunctionSchema& f : d.functions) {
            j["functions"].push_back({{"name", f.name},
                                      {"inputSchema", schemaJson(f.inputs)},
                                      {"outputSchema", schemaJson(f.outputs)},
                                      {"stateSchema", schemaJson(f.states)}});
        }
        if (!d.defaultFunctionName.empty()) j["defaultFunctionName"] = d.defaultFunctionName;
    }
    return ordered_json::array({j}).dump(2) + "\n";
}

}  // namespace coreml
