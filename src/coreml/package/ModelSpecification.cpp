/*
 * Walks a serialized model message field by field and gathers what the runtime needs to know about
 * it. The entry point decodeModelSpecification hands the description submessage to a
 * DescriptionDecoder, which turns its features, functions and metadata into a BundleMetadata. The
 * program submessage is only remembered during that walk and goes to decodeProgram afterwards,
 * once it is certain which model type counts. Protobuf fixes no field order, so checks that need a
 * complete message stand after its loop. Unknown fields are skipped and inconsistent ones end in
 * an MLModelError.
 */
#include "coreml/package/ModelSpecification.hpp"

#include <algorithm>
#include <map>

#include "coreml/MLModelError.hpp"
#include "coreml/package/ProgramDecoder.hpp"
#include "coreml/package/ProtobufReader.hpp"

namespace coreml {
namespace {

// The table serves two purposes: its keys decide which fields decodeModelSpecification takes for
// the model type, and its values name them in messages. A field number absent here is skipped like
// any unknown field, so typeField then stays as it was. The static local is initialized once, even
// when several threads decode at the same time.
const std::map<std::uint32_t, const char*>& modelTypeFields() {
    static const std::map<std::uint32_t, const char*> names{
        {200, "pipelineClassifier"}, {201, "pipelineRegressor"}, {202, "pipeline"},
        {300, "glmRegressor"}, {301, "supportVectorRegressor"}, {302, "treeEnsembleRegressor"},
        {303, "neuralNetworkRegressor"}, {304, "bayesianProbitRegressor"},
        {400, "glmClassifier"}, {401, "supportVectorClassifier"}, {402, "treeEnsembleClassifier"},
        {403, "neuralNetworkClassifier"}, {404, "kNearestNeighborsClassifier"},
        {500, "neuralNetwork"}, {501, "itemSimilarityRecommender"}, {502, "mlProgram"},
        {555, "customModel"}, {556, "linkedModel"}, {560, "classConfidenceThresholding"},
        {600, "oneHotEncoder"}, {601, "imputer"}, {602, "featureVectorizer"}, {603, "dictVectorizer"},
        {604, "scaler"}, {606, "categoricalMapping"}, {607, "normalizer"}, {609, "arrayFeatureExtractor"},
        {610, "nonMaximumSuppression"}, {900, "identity"},
        {2000, "textClassifier"}, {2001, "wordTagger"}, {2002, "visionFeaturePrint"},
        {2003, "soundAnalysisPreprocessing"}, {2004, "gazetteer"}, {2005, "wordEmbedding"},
        {2006, "audioFeaturePrint"}, {3000, "serializedModel"},
    };
    return names;
}

// A code is a kind flag plus the width in bits: 65552 is 0x10000 + 16, a 16-bit float, and 131104
// is 0x20000 + 32, a 32-bit integer. The 0 that arrayType starts from matches no case, so an array
// without a type field is refused like one with an unknown code.
std::optional<std::string> arrayDataTypeName(std::uint64_t code) {
    switch (code) {
        case 65552: return "Float16";
        case 65568: return "Float32";
        case 65600: return "Double";
        case 131080: return "Int8";
        case 131104: return "Int32";
        default: return std::nullopt;
    }
}

// Builds its results in locals and keeps only the source name, for messages, so nothing carries
// over from one feature or function to the next. Input, output and state features, of the model as
// of each function, go through feature(), which calls featureType() and, for arrays and states,
// arrayType().
class DescriptionDecoder {
public:
    explicit DescriptionDecoder(std::string source) : source_(std::move(source)) {}

    // Repeated fields are appended, so features and functions keep their order in the file.
    // Metadata is merged straight into the result.
    BundleMetadata description(ProtobufReader message) {
        BundleMetadata result;
        while (message.next()) {
            switch (message.field()) {
                case 1: result.inputs.push_back(feature(message.message(), "input")); break;
                case 10: result.outputs.push_back(feature(message.message(), "output")); break;
                case 13: result.states.push_back(feature(message.message(), "state")); break;
                case 20: result.functions.push_back(function(message.message())); break;
                case 21: result.defaultFunctionName = message.string(); break;
                case 100: metadata(message.message(), result); break;
                default: message.skip();
            }
        }
        // feature() takes a type of any kind whatever the role, so a top-level state that is, say,
        // a plain MultiArray is only caught here.
        for (const FeatureSchema& state : result.states) {
            if (state.type != "State") fail("state '" + state.name + "' is not of the state type");
        }
        return result;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw MLModelError(MLModelError::Kind::malformedBundle, "'" + source_ + "': model description: " + what);
    }

    // Carries the same three feature lists as the description, but under the field numbers 2, 3
    // and 6. The name may come after the features, hence the check behind the loop.
    FunctionSchema function(ProtobufReader message) {
        FunctionSchema result;
        while (message.next()) {
            switch (message.field()) {
                case 1: result.name = message.string(); break;
                case 2: result.inputs.push_back(feature(message.message(), "input")); break;
                case 3: result.outputs.push_back(feature(message.message(), "output")); break;
                case 6: result.states.push_back(feature(message.message(), "state")); break;
                default: message.skip();
            }
        }
        if (result.name.empty()) fail("a function has no name");
        return result;
    }

    // Writes into the caller's result instead of returning a new object, so a second metadata
    // message changes only the fields it carries.
    void metadata(ProtobufReader message, BundleMetadata& result) {
        while (message.next()) {
            switch (message.field()) {
                case 1: result.shortDescription = message.string(); break;
                case 2: result.version = message.string(); break;
                case 3: result.author = message.string(); break;
                case 4: result.license = message.string(); break;
                // Protobuf stores a map as repeated entry messages with the key in field 1 and the
                // value in field 2. An entry may leave out either one, which then counts as the
                // empty string.
                case 100: {
                    ProtobufReader entry = message.message();
                    std::string key;
                    std::string value;
                    while (entry.next()) {
                        if (entry.field() == 1) key = entry.string();
                        else if (entry.field() == 2) value = entry.string();
                        else entry.skip();
                    }
                    // Assignment makes the last entry win for a repeated key, as protobuf
                    // prescribes for maps.
                    result.userDefined[key] = value;
                    break;
                }
                default: message.skip();
            }
        }
    }

    // The type is kept as an unread message until the loop ends, because featureType puts the
    // feature's name into its errors and the name may follow the type in the file.
    FeatureSchema feature(ProtobufReader message, const char* role) {
        FeatureSchema result;
        std::optional<ProtobufReader> type;
        while (message.next()) {
            switch (message.field()) {
                case 1: result.name = message.string(); break;
                case 2: result.shortDescription = message.string(); break;
                case 3: type = message.message(); break;
                default: message.skip();
            }
        }
        if (result.name.empty()) fail(std::string("an ") + role + " has no name");
        if (!type) fail(std::string(role) + " '" + result.name + "' has no type");
        featureType(*type, result);
        return result;
    }

    // Fields 1 to 8 are alternatives, and each one seen sets result.type anew; field 1000 is an
    // independent flag beside them. For the kinds without an array only the name of the type is
    // kept and their own message is skipped.
    void featureType(ProtobufReader message, FeatureSchema& result) {
        const std::string what = "feature '" + result.name + "'";
        while (message.next()) {
            switch (message.field()) {
                case 1: result.type = "Int64"; message.skip(); break;
                case 2: result.type = "Double"; message.skip(); break;
                case 3: result.type = "String"; message.skip(); break;
                case 4: result.type = "Image"; message.skip(); break;
                case 5:
                    result.type = "MultiArray";
                    arrayType(message.message(), result);
                    break;
                case 6: result.type = "Dictionary"; message.skip(); break;
                case 7: result.type = "Sequence"; message.skip(); break;
                // A state wraps an array type in its field 1. arrayType fills dataType and shape
                // just as for a MultiArray, while the type name stays "State".
                case 8: {
                    result.type = "State";
                    ProtobufReader state = message.message();
                    bool haveArray = false;
                    while (state.next()) {
                        if (state.field() == 1) {
                            arrayType(state.message(), result);
                            haveArray = true;
                        } else {
                            state.skip();
                        }
                    }
                    if (!haveArray) fail(what + " is a state without an array type");
                    // Asked after the loop, when arrayType has filled in the shape fields. A state
                    // must have one fixed shape.
                    if (result.hasShapeFlexibility()) fail(what + " is a state with a flexible shape");
                    break;
                }
                case 1000: result.isOptional = message.boolean(); break;
                default: message.skip();
            }
        }
        // Still empty when no known type field was present, for example when the message holds
        // only the optional flag.
        if (result.type.empty()) fail(what + " has no type");
    }

    // Collects the default shape, the enumerated shapes and the ranges separately, since they can
    // come in any order, and reconciles them after the loop. On return dataType is set, and shape
    // is filled from whichever source gave one.
    void arrayType(ProtobufReader message, FeatureSchema& result) {
        const std::string what = "feature '" + result.name + "'";
        std::uint64_t code = 0;
        std::vector<std::uint64_t> shape;
        while (message.next()) {
            switch (message.field()) {
                case 1: message.appendVarints(shape); break;
                case 2: code = message.varint(); break;
                // Two levels of nesting: each field 1 of this message is one shape, and the field
                // 1 of that shape holds its dimensions.
                case 21: {
                    ProtobufReader shapes = message.message();
                    while (shapes.next()) {
                        if (shapes.field() != 1) {
                            shapes.skip();
                            continue;
                        }
                        ProtobufReader one = shapes.message();
                        std::vector<std::uint64_t> dims;
                        while (one.next()) {
                            if (one.field() == 1) one.appendVarints(dims);
                            else one.skip();
                        }
                        result.enumeratedShapes.push_back(sizes(dims, what));
                    }
                    // A feature that announces enumerated shapes has to give at least one, because
                    // the first may have to serve as its default shape below.
                    if (result.enumeratedShapes.empty()) fail(what + " lists no enumerated shape");
                    break;
                }
                case 31: {
                    ProtobufReader ranges = message.message();
                    while (ranges.next()) {
                        if (ranges.field() != 1) {
                            ranges.skip();
                            continue;
                        }
                        ProtobufReader range = ranges.message();
                        // Protobuf may omit a field whose value is zero, so both bounds start at
                        // 0. A range that gives only a lower bound of 5 therefore reads as 5 to 0
                        // and is refused below.
                        std::int64_t lower = 0;
                        std::int64_t upper = 0;
                        while (range.next()) {
                            if (range.field() == 1) lower = range.int64();
                            else if (range.field() == 2) upper = range.int64();
                            else range.skip();
                        }
                        if (lower < 0) fail(what + " has a negative lower bound");
                        // A negative upper bound means unbounded and is exempt from the
                        // comparison. Bounds 1 and 10 are stored as (1, 10), 1 and -5 as (1, -1),
                        // while 5 and 3 fail. Readers of shapeRange thus have to test for the
                        // single value -1.
                        if (upper >= 0 && upper < lower) fail(what + " has a range whose upper bound lies below its lower bound");
                        result.shapeRange.emplace_back(lower, upper < 0 ? -1 : upper);
                    }
                    break;
                }
                default: message.skip();
            }
        }
        const auto name = arrayDataTypeName(code);
        if (!name) fail(what + " has unknown array element type " + std::to_string(code));
        result.dataType = *name;
        result.shape = sizes(shape, what);
        // There must be one range per dimension, but the ranks can only be compared when both a
        // default shape and ranges were given.
        if (!result.shapeRange.empty() && !result.shape.empty() && result.shape.size() != result.shapeRange.size()) {
            fail(what + " has " + std::to_string(result.shapeRange.size()) + " ranges for a shape of rank " +
                 std::to_string(result.shape.size()));
        }
        // Without an explicit default, the first enumerated shape takes its place, or else the
        // lower bound of each range: ranges (1, 8) and (3, 3) give the shape 1, 3. With neither,
        // the shape stays empty.
        if (result.shape.empty()) {
            if (!result.enumeratedShapes.empty()) {
                result.shape = result.enumeratedShapes.front();
            } else {
                for (const auto& range : result.shapeRange) result.shape.push_back(range.first);
            }
        }
    }

    // Dimensions arrive as unsigned varints, in which a negative int64 has its top bit set; the
    // cast brings the sign back, so 0xFFFFFFFFFFFFFFFF becomes -1 and is refused. Zero is
    // accepted.
    std::vector<std::int64_t> sizes(const std::vector<std::uint64_t>& raw, const std::string& what) const {
        std::vector<std::int64_t> result;
        for (std::uint64_t v : raw) {
            const auto value = static_cast<std::int64_t>(v);
            if (value < 0) fail(what + " has a negative dimension");
            result.push_back(value);
        }
        return result;
    }

    std::string source_;
};

}  // namespace

// Works for any number: 502 gives "mlProgram", and a typeField of 0 gives "field 0".
std::string modelTypeFieldName(std::uint32_t field) {
    const auto found = modelTypeFields().find(field);
    return found == modelTypeFields().end() ? "field " + std::to_string(field) : std::string(found->second);
}

// The result's descriptionBytes is a view into `bytes`, not a copy, so the buffer has to outlive
// the result as well as this call.
ModelSpecification decodeModelSpecification(std::span<const std::byte> bytes, const std::string& source) {
    ModelSpecification result;
    ProtobufReader message(bytes, source);
    // Held back because a later type field can still replace this one. With field 502 followed by
    // 500 the model is a neuralNetwork, and its program is never decoded.
    std::optional<ProtobufReader> program;
    while (message.next()) {
        const std::uint32_t field = message.field();
        if (field == 1) {
            result.specificationVersion = static_cast<int>(message.int64());
        } else if (field == 2) {
            ProtobufReader description = message.message();
            // At this point the inner reader stands at the first byte of the description and the
            // outer one just behind its last, both counted from the start of `bytes`. With
            // positions 4 and 104 the view covers the 100 bytes from offset 4, without the field's
            // tag and length.
            result.descriptionBytes = bytes.subspan(description.position(), static_cast<std::size_t>(message.position() - description.position()));
            result.description = DescriptionDecoder(source).description(description);
        } else if (field == 10) {
            result.isUpdatable = message.boolean();
        } else if (modelTypeFields().contains(field)) {
            // A oneof: the last type field present wins.
            result.typeField = field;
            if (field == ModelSpecification::mlProgramField) program = message.message();
            else message.skip();
        } else {
            message.skip();
        }
    }
    // The dereference holds because typeField becomes mlProgramField only in the branch that also
    // sets `program`.
    if (result.isMLProgram()) result.program = decodeProgram(*program);
    return result;
}

}  // namespace coreml
