/*
 * Turns a bundle's JSON metadata into schemas and checks concrete shapes against them.
 * readBundleMetadata loads the text and parseBundleMetadata picks the root object, from which
 * Reader extracts and validates the fields. Shapes and ranges are strings that themselves hold
 * JSON, so they are parsed a second time. Malformed content is reported as a malformedBundle
 * MilError naming the file. The resulting metadata then answers schemaFor, and each feature's
 * accepts judges an input's dimensions.
 */
#include "coreml/mil/BundleMetadata.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "coreml/mil/MilError.hpp"
#include "platform/JsonInput.hpp"

namespace coreml {
namespace {

using nlohmann::json;

// Keeps just the file name, so that failures can name both file and key; the JSON is passed to
// each call.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const std::string& key, const std::string& what) const {
        throw MilError(MilError::Kind::malformedBundle, "'" + file_ + "': key '" + key + "' " + what);
    }

    // An absent optional key gives an empty string, the same as a present but empty one. A present
    // key of another type, null included, fails even when optional.
    std::string string(const json& object, const std::string& key, bool required) const {
        const auto found = object.find(key);
        if (found == object.end()) {
            if (required) fail(key, "is missing");
            return {};
        }
        if (!found->is_string()) fail(key, "is not a string");
        return found->get<std::string>();
    }

    // "[1, 2, 3]" or nested "[[1, 2], [3, 4]]" → values, parsed without the locale.
    json numbers(const std::string& key, const std::string& text) const {
        // Checks the outer brackets only; the elements are left to integers, which also handles
        // the inner lists of nested text.
        json parsed = platform::JsonInput::parseOrDiscarded(text);
        if (parsed.is_discarded() || !parsed.is_array()) {
            fail(key, "is not a bracketed list: " + platform::JsonInput::quote(text));
        }
        return parsed;
    }

    std::vector<std::int64_t> integers(const std::string& key, const json& list) const {
        std::vector<std::int64_t> result;
        // Needed for nested lists: a shapeRange of "[1, 2]" passes numbers, but its first element
        // is 1, not a pair, and is refused here.
        if (!list.is_array()) fail(key, "is not a list of integers");
        for (const json& v : list) {
            // The unsigned test stops values above 2^63 - 1 from wrapping to negative in the int64
            // read below. A number written as 3.0 is a float in JSON terms and is refused as well.
            const bool fits = v.is_number_integer() &&
                              (!v.is_number_unsigned() ||
                               v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
            if (!fits) fail(key, "is not a list of integers");
            result.push_back(v.get<std::int64_t>());
        }
        return result;
    }

    FeatureSchema feature(const json& entry, const std::string& list) const {
        if (!entry.is_object()) fail(list, "holds an entry that is not an object");
        FeatureSchema f;
        f.name = string(entry, "name", true);
        // Gives later messages a path such as inputSchema.audio.shape, so the name has to be read
        // first.
        const std::string where = list + "." + f.name;
        f.type = string(entry, "type", true);
        // Only arrays and states must declare an element type; for other features it may stay
        // empty.
        f.dataType = string(entry, "dataType", f.type == "MultiArray" || f.type == "State");
        f.shortDescription = string(entry, "shortDescription", false);
        // The flag is the string "1"; another string, or no key, means required, while a bare JSON
        // true fails as not a string.
        f.isOptional = string(entry, "isOptional", false) == "1";
        const std::string shape = string(entry, "shape", false);
        // An absent shape leaves the vector empty, which accepts reads as no constraint.
        if (!shape.empty()) f.shape = integers(where + ".shape", numbers(where + ".shape", shape));
        const std::string range = string(entry, "shapeRange", false);
        if (!range.empty()) {
            for (const json& pair : numbers(where + ".shapeRange", range)) {
                const auto bounds = integers(where + ".shapeRange", pair);
                if (bounds.size() != 2) fail(where + ".shapeRange", "needs [lower, upper] pairs");
                // The bounds are stored unchecked; accepts takes a negative upper bound as
                // unbounded, so "[[1, 1], [1, -1]]" fixes the first dimension and leaves the
                // second open above.
                f.shapeRange.emplace_back(bounds[0], bounds[1]);
            }
        }
        const std::string enumerated = string(entry, "enumeratedShapes", false);
        if (!enumerated.empty()) {
            for (const json& s : numbers(where + ".enumeratedShapes", enumerated))
                f.enumeratedShapes.push_back(integers(where + ".enumeratedShapes", s));
        }
        return f;
    }

    std::vector<FeatureSchema> features(const json& object, const std::string& key) const {
        std::vector<FeatureSchema> result;
        const auto found = object.find(key);
        // A missing list is valid and gives no features, so a model without states can omit
        // stateSchema.
        if (found == object.end()) return result;
        if (!found->is_array()) fail(key, "is not a list");
        for (const json& entry : *found) result.push_back(feature(entry, key));
        return result;
    }

private:
    std::string file_;
};

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

}  // namespace

// The most specific declaration wins: enumerated shapes, then ranges, then the fixed shape, and
// later ones are ignored once an earlier one is present. With ranges (1, 1) and (1, -1), shape [1,
// 500] passes and [2, 500] fails on dimension 0. The reason is written only on refusal, and why
// may be null.
bool FeatureSchema::accepts(const std::int64_t* first, const std::int64_t* last, std::string* why) const {
    const auto rank = static_cast<std::size_t>(last - first);
    const auto reject = [&](const std::string& text) {
        if (why) *why = "input '" + name + "' has shape " + shapeText(std::vector<std::int64_t>(first, last)) + " but " + text;
        return false;
    };
    // Comparing sizes first keeps std::equal from reading past last.
    const auto equals = [&](const std::vector<std::int64_t>& s) { return s.size() == rank && std::equal(s.begin(), s.end(), first); };
    if (!enumeratedShapes.empty()) {
        for (const auto& s : enumeratedShapes) {
            if (equals(s)) return true;
        }
        return reject("the model accepts only its enumerated shapes");
    }
    if (!shapeRange.empty()) {
        // Must precede the loop, which indexes shapeRange by the input's rank.
        if (rank != shapeRange.size()) return reject("the model expects rank " + std::to_string(shapeRange.size()));
        for (std::size_t k = 0; k < rank; ++k) {
            const auto [lo, hi] = shapeRange[k];
            if (first[k] < lo || (hi >= 0 && first[k] > hi)) {
                return reject("dimension " + std::to_string(k) + " must lie in [" + std::to_string(lo) + ", " +
                              (hi < 0 ? std::string("unbounded") : std::to_string(hi)) + "]");
            }
        }
        return true;
    }
    if (shape.empty()) return true;  // no declared constraint
    if (!equals(shape)) return reject("the model expects " + shapeText(shape));
    return true;
}

// The first entry with the name wins. An unknown name is not an error: it gets the top-level
// features under the name asked for, which also serves bundles that list no functions.
FunctionSchema BundleMetadata::schemaFor(const std::string& function) const {
    for (const FunctionSchema& f : functions) {
        if (f.name == function) return f;
    }
    return FunctionSchema{function, inputs, outputs, states};
}

BundleMetadata parseBundleMetadata(const std::string& text, const std::string& fileName) {
    const Reader reader(fileName);
    json parsed;
    try {
        parsed = platform::JsonInput::parse(text, [&](const std::string& reason) {
            throw MilError(MilError::Kind::malformedBundle, "'" + fileName + "' is not usable: " + reason);
        });
    } catch (const json::parse_error&) {
        throw MilError(MilError::Kind::malformedBundle, "'" + fileName + "' is not valid JSON");
    }
    // Points into parsed instead of copying. When the document is a list, only its first element
    // is used.
    const json* root = &parsed;
    if (parsed.is_array()) {
        if (parsed.empty()) throw MilError(MilError::Kind::malformedBundle, "'" + fileName + "' is an empty list");
        root = &parsed[0];
    }
    if (!root->is_object()) throw MilError(MilError::Kind::malformedBundle, "'" + fileName + "' does not hold an object");
    BundleMetadata m;
    const auto modelType = root->find("modelType");
    if (modelType == root->end() || !modelType->is_object()) reader.fail("modelType", "is missing");
    m.modelTypeName = reader.string(*modelType, "name", true);
    const auto version = root->find("specificationVersion");
    if (version != root->end()) {
        // The integer test comes first because get would throw on a string. An unsigned value
        // above 2^63 - 1 turns negative as an int64 and is refused by the second test; the upper
        // limit makes the narrowing to int lossless.
        if (!version->is_number_integer() || version->get<std::int64_t>() < 0 ||
            version->get<std::int64_t>() > std::numeric_limits<int>::max()) {
            reader.fail("specificationVersion", "is not an integer version number");
        }
        m.specificationVersion = static_cast<int>(version->get<std::int64_t>());
    }
    m.inputs = reader.features(*root, "inputSchema");
    m.outputs = reader.features(*root, "outputSchema");
    m.states = reader.features(*root, "stateSchema");
    m.shortDescription = reader.string(*root, "shortDescription", false);
    m.author = reader.string(*root, "author", false);
    m.license = reader.string(*root, "license", false);
    m.version = reader.string(*root, "version", false);
    m.defaultFunctionName = reader.string(*root, "defaultFunctionName", false);
    const auto user = root->find("userDefinedMetadata");
    // Lenient, unlike the schemas: values that are not strings are dropped without an error.
    if (user != root->end() && user->is_object()) {
        for (const auto& [key, value] : user->items()) {
            if (value.is_string()) m.userDefined[key] = value.get<std::string>();
        }
    }
    const auto functions = root->find("functions");
    // A functions value that is not a list is ignored, but a bad entry inside a list fails the
    // whole parse.
    if (functions != root->end() && functions->is_array()) {
        for (const json& f : *functions) {
            if (!f.is_object()) reader.fail("functions", "holds an entry that is not an object");
            FunctionSchema schema;
            schema.name = reader.string(f, "name", true);
            schema.inputs = reader.features(f, "inputSchema");
            schema.outputs = reader.features(f, "outputSchema");
            schema.states = reader.features(f, "stateSchema");
            m.functions.push_back(std::move(schema));
        }
    }
    return m;
}

BundleMetadata readBundleMetadata(const std::filesystem::path& file) {
    // Binary mode passes the bytes to the parser without newline translation.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw MilError(MilError::Kind::malformedBundle, "'" + file.string() + "' cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parseBundleMetadata(text.str(), file.string());
}

}  // namespace coreml
