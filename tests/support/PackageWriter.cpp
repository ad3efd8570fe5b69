/*
 * Turns a program text, feature descriptions and weights into a model package on disk. The setters
 * only collect: top-level inputs and outputs are kept here and also passed to bundle_, which holds
 * the program text and the weights. write() calls modelSpecification(), which describes the stored
 * features and then parses and encodes the text from bundle_. The free functions follow the
 * nesting of the protobuf messages, from program through block and operation down to value and
 * type, and recurse where blocks or values nest. The first number in each ProtobufWriter call is a
 * field number and must agree with the Core ML schema.
 */
#include "support/PackageWriter.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "coreml/Float16.hpp"
#include "coreml/mil/ProgramParser.hpp"
#include "support/ProtobufWriter.hpp"

namespace testsupport {
namespace {

using coreml::Datum;
using coreml::ElementType;
using coreml::TypeSpec;

// These codes go into the file as the tensor's data type, so they follow the schema's numbering
// and not the order of ElementType. A type without a case ends up as 0.
std::uint64_t dataTypeCode(ElementType type) {
    switch (type) {
        case ElementType::boolean: return 1;
        case ElementType::string: return 2;
        case ElementType::fp16: return 10;
        case ElementType::fp32: return 11;
        case ElementType::fp64: return 12;
        case ElementType::bf16: return 13;
        case ElementType::int8: return 21;
        case ElementType::int16: return 22;
        case ElementType::int32: return 23;
        case ElementType::int64: return 24;
        case ElementType::int4: return 25;
        case ElementType::uint8: return 31;
        case ElementType::uint16: return 32;
        case ElementType::uint32: return 33;
        case ElementType::uint64: return 34;
        case ElementType::uint4: return 35;
        case ElementType::uint2: return 36;
        case ElementType::uint1: return 37;
        case ElementType::uint6: return 38;
        case ElementType::uint3: return 39;
    }
    return 0;
}

// Feature data types are named and numbered differently from the element types inside the program,
// hence a second table. An unlisted name throws, which surfaces when the specification is built,
// not when the feature is added.
std::uint64_t arrayDataType(const std::string& name) {
    if (name == "Float16") return 65552;
    if (name == "Float32") return 65568;
    if (name == "Double") return 65600;
    if (name == "Int8") return 131080;
    if (name == "Int32") return 131104;
    throw std::invalid_argument("unknown array data type " + name);
}

// Maps the opset written in the program text to the tag stored in the model, for example "ios17"
// to "CoreML7". Any other opset passes through unchanged, so a test can also write a tag directly.
std::string opsetTag(const std::string& opset) {
    if (opset == "ios15") return "CoreML5";
    if (opset == "ios16") return "CoreML6";
    if (opset == "ios17") return "CoreML7";
    if (opset == "ios18") return "CoreML8";
    if (opset == "ios26") return "CoreML9";
    return opset;
}

// A negative size means an unknown dimension and becomes an empty message in field 2, whose mere
// presence carries the information. A size of 4 becomes field 1 holding a message with the varint
// 4.
ProtobufWriter dimension(std::int64_t size) {
    ProtobufWriter d;
    if (size < 0) return d.message(2, ProtobufWriter{});
    return d.message(1, ProtobufWriter{}.varint(1, static_cast<std::uint64_t>(size)));
}

// Each kind has its own field, and nested types are encoded by recursion. List and state read
// children[0]; dict reads children[0] for the key and children[1] for the value, so those children
// must exist.
ProtobufWriter valueType(const TypeSpec& type) {
    ProtobufWriter t;
    switch (type.kind) {
        case TypeSpec::Kind::tensor: {
            ProtobufWriter tensor;
            tensor.varint(1, dataTypeCode(type.elementType));
            // The rank is signed because -1 marks a variadic rank. For a fixed shape such as [2,
            // 3] it is 2, followed by two dimension messages.
            tensor.int64(2, type.variadicRank ? -1 : static_cast<std::int64_t>(type.dims.size()));
            for (std::int64_t d : type.dims) tensor.message(3, dimension(d));
            return t.message(1, tensor);
        }
        case TypeSpec::Kind::list:
            return t.message(2, ProtobufWriter{}.message(1, valueType(type.children[0])).message(2, dimension(type.listLength)));
        case TypeSpec::Kind::tuple: {
            ProtobufWriter tuple;
            for (const TypeSpec& child : type.children) tuple.message(1, valueType(child));
            return t.message(3, tuple);
        }
        case TypeSpec::Kind::dict:
            return t.message(4, ProtobufWriter{}.message(1, valueType(type.children[0])).message(2, valueType(type.children[1])));
        case TypeSpec::Kind::state: return t.message(5, ProtobufWriter{}.message(1, valueType(type.children[0])));
    }
    return t;
}

// Walks lists and tuples depth first, so [[1, 2], [3, 4]] gives 1, 2, 3, 4, the row-major order of
// the tensor. A bare scalar gives one item and an empty list none. The pointers refer into `d`,
// which must outlive `out`.
void flatten(const Datum& d, std::vector<const Datum*>& out) {
    if (d.kind == Datum::Kind::list || d.kind == Datum::Kind::tuple) {
        for (const Datum& item : d.items) flatten(item, out);
    } else {
        out.push_back(&d);
    }
}

std::int64_t integerOf(const Datum& d) {
    if (d.kind == Datum::Kind::boolean) return d.flag ? 1 : 0;
    return d.isInteger ? d.integer : static_cast<std::int64_t>(d.number);
}

// Appends the object's bytes in the host's byte order. The width comes from T alone, so callers
// cast to the exact element type first; an uncast int would add four bytes instead of one for
// int8.
template <typename T>
void appendRaw(std::string& out, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

// TensorValue in the encoding real packages use for each element type.
ProtobufWriter tensorValue(const Datum& payload, ElementType element) {
    std::vector<const Datum*> items;
    flatten(payload, items);
    ProtobufWriter body;
    ProtobufWriter value;
    // The element type picks the field: floats, doubles, integers and strings have typed lists,
    // and the types that reach the default are packed into raw bytes after the switch.
    switch (element) {
        case ElementType::fp32: {
            std::vector<float> floats;
            for (const Datum* d : items) floats.push_back(static_cast<float>(d->number));
            return value.message(1, body.packedFloats(1, floats));
        }
        case ElementType::fp64: {
            std::vector<double> doubles;
            for (const Datum* d : items) doubles.push_back(d->number);
            return value.message(6, body.packedDoubles(1, doubles));
        }
        case ElementType::boolean:
        case ElementType::int32:
        case ElementType::int16:
        case ElementType::uint16:
        case ElementType::int64:
        case ElementType::uint64: {
            std::vector<std::uint64_t> varints;
            // A negative number is sign-extended to 64 bits, as protobuf does for its int32 and
            // int64 fields: -1 becomes the varint of 2^64 - 1.
            for (const Datum* d : items) varints.push_back(static_cast<std::uint64_t>(integerOf(*d)));
            // Booleans go to field 3 and 64-bit integers to field 5. The remaining types of this
            // group, int32, int16 and uint16, share field 2.
            const int field = element == ElementType::boolean ? 3
                              : (element == ElementType::int64 || element == ElementType::uint64) ? 5
                                                                                                  : 2;
            return value.message(static_cast<std::uint32_t>(field), body.packedVarints(1, varints));
        }
        case ElementType::string:
            // Strings are length-delimited, which protobuf cannot pack, so each one is written as
            // its own entry of the repeated field 1.
            for (const Datum* d : items) body.bytes(1, d->text);
            return value.message(4, body);
        default: break;
    }
    std::string raw;
    const int bits = coreml::bitWidth(element);
    // Elements narrower than a byte are packed without gaps, lowest bit first. The uint4 values 1,
    // 2, 3 take 12 bits, rounded up to 2 bytes: 0x21, 0x03. The buffer starts zeroed, so only set
    // bits need writing.
    if (bits % 8 != 0) {
        raw.assign((items.size() * static_cast<std::size_t>(bits) + 7) / 8, '\0');
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto v = static_cast<std::uint32_t>(integerOf(*items[i]));
            // Only the low `bits` bits are taken, so an int4 of -1 is stored as 1111. Going bit by
            // bit also covers elements that cross a byte: the third uint3 occupies bits 6 to 8,
            // two in the first byte and one in the second.
            for (int b = 0; b < bits; ++b) {
                if ((v >> b) & 1u) {
                    const std::size_t at = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                    raw[at / 8] = static_cast<char>(raw[at / 8] | (1 << (at % 8)));
                }
            }
        }
    } else {
        for (const Datum* d : items) {
            switch (element) {
                case ElementType::fp16: appendRaw(raw, coreml::floatToHalfBits(static_cast<float>(d->number))); break;
                case ElementType::bf16:
                    // bf16 is the upper half of a 32-bit float: 1.0 is 0x3F800000 and is stored as
                    // 0x3F80. The lower mantissa bits are cut off, not rounded.
                    appendRaw(raw, static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(d->number)) >> 16));
                    break;
                case ElementType::int8: appendRaw(raw, static_cast<std::int8_t>(integerOf(*d))); break;
                case ElementType::uint8: appendRaw(raw, static_cast<std::uint8_t>(integerOf(*d))); break;
                case ElementType::uint32: appendRaw(raw, static_cast<std::uint32_t>(integerOf(*d))); break;
                default: throw std::invalid_argument("no immediate encoding for this element type");
            }
        }
    }
    return value.message(7, body.bytes(1, raw));
}

// Declared early because containers recurse: immediate() calls value() for each element, and
// value() calls immediate() for the bare payload.
ProtobufWriter value(const TypeSpec& type, const Datum& payload);

// ImmediateValue for a bare payload of `type`.
ProtobufWriter immediate(const TypeSpec& type, const Datum& payload) {
    ProtobufWriter result;
    switch (type.kind) {
        case TypeSpec::Kind::tensor: return result.message(1, tensorValue(payload, type.elementType));
        case TypeSpec::Kind::tuple: {
            ProtobufWriter tuple;
            // Types and items are paired by position, so the tuple type needs at least as many
            // children as the payload has items.
            for (std::size_t k = 0; k < payload.items.size(); ++k) tuple.message(1, value(type.children[k], payload.items[k]));
            return result.message(2, tuple);
        }
        case TypeSpec::Kind::list: {
            ProtobufWriter list;
            for (const Datum& item : payload.items) list.message(1, value(type.children[0], item));
            return result.message(3, list);
        }
        case TypeSpec::Kind::dict: {
            ProtobufWriter dict;
            // A dict payload is a list of entries, each holding the key at 0 and the value at 1.
            // The at() calls throw on an entry that is too short.
            for (const Datum& entry : payload.items) {
                dict.message(1, ProtobufWriter{}
                                    .message(1, value(type.children[0], entry.items.at(0)))
                                    .message(2, value(type.children[1], entry.items.at(1))));
            }
            return result.message(4, dict);
        }
        // A state has no literal form, so it leaves the switch and reaches the throw.
        case TypeSpec::Kind::state: break;
    }
    throw std::invalid_argument("no immediate encoding for " + type.toString());
}

// A typed payload carries its own type, which replaces the one passed in. The call repeats until
// the payload is bare, and then the type goes to field 2 and the data to field 3.
ProtobufWriter value(const TypeSpec& type, const Datum& payload) {
    if (payload.kind == Datum::Kind::typed) return value(payload.typed->type, payload.typed->payload);
    return ProtobufWriter{}.message(2, valueType(type)).message(3, immediate(type, payload));
}

// A literal backed by a blob stores only its type and the file's path and offset, in field 5
// instead of the immediate's field 3. The weight bytes themselves stay outside the specification.
ProtobufWriter literalValue(const coreml::Literal& literal) {
    if (!literal.blob) return value(literal.type, literal.payload);
    return ProtobufWriter{}
        .message(2, valueType(literal.type))
        .message(5, ProtobufWriter{}.bytes(1, literal.blob->path).varint(2, literal.blob->offset));
}

ProtobufWriter namedValueType(const coreml::NamedType& named) {
    return ProtobufWriter{}.bytes(1, named.name).message(2, valueType(named.type));
}

// Protobuf encodes a map as repeated messages with the key in field 1 and the value in field 2,
// which is what each pair becomes here. The caller gives the map's field: 5 in an operation, 4 in
// a function or the program.
void attributes(ProtobufWriter& out, std::uint32_t field, const std::vector<std::pair<std::string, coreml::Literal>>& list) {
    for (const auto& [key, literal] : list) out.message(field, ProtobufWriter{}.bytes(1, key).message(2, literalValue(literal)));
}

// Adds to `argument` instead of returning a message because one operand may need several bindings:
// the tuple (a, b) becomes two consecutive entries, one per name. Nested tuples are flattened the
// same way, so their grouping is not kept.
void binding(ProtobufWriter& argument, const coreml::Operand& operand) {
    switch (operand.kind) {
        case coreml::Operand::Kind::variable: argument.message(1, ProtobufWriter{}.bytes(1, operand.name)); return;
        case coreml::Operand::Kind::literal: argument.message(1, ProtobufWriter{}.message(2, literalValue(*operand.literal))); return;
        case coreml::Operand::Kind::tuple:
            for (const coreml::Operand& item : operand.items) binding(argument, item);
            return;
    }
}

// Declared early because operations contain blocks and blocks contain operations.
ProtobufWriter block(const coreml::Block& b);

ProtobufWriter operation(const coreml::Operation& op) {
    ProtobufWriter out;
    out.bytes(1, op.type);
    for (const auto& [key, operand] : op.arguments) {
        ProtobufWriter argument;
        binding(argument, operand);
        out.message(2, ProtobufWriter{}.bytes(1, key).message(2, argument));
    }
    for (const auto& o : op.outputs) out.message(3, namedValueType(o));
    for (const auto& b : op.blocks) out.message(4, block(b));
    attributes(out, 5, op.attributes);
    return out;
}

// Parameters are written with their types, but outputs only as names, since each name refers to a
// value that is typed where it is defined.
ProtobufWriter block(const coreml::Block& b) {
    ProtobufWriter out;
    for (const auto& p : b.parameters) out.message(1, namedValueType(p));
    for (const auto& name : b.outputs) out.bytes(2, name);
    for (const auto& op : b.operations) out.message(3, operation(op));
    return out;
}

ProtobufWriter program(const coreml::Program& p) {
    ProtobufWriter out;
    out.int64(1, 1);
    for (const coreml::Function& fn : p.functions) {
        ProtobufWriter function;
        for (const auto& param : fn.parameters) function.message(1, namedValueType(param));
        const std::string tag = opsetTag(fn.opset);
        function.bytes(2, tag);
        // The body is stored in a map keyed by opset. The key must equal the tag in field 2,
        // because that tag selects the block to use; both therefore come from the same `tag`.
        function.message(3, ProtobufWriter{}.bytes(1, tag).message(2, block(fn.body)));
        attributes(function, 4, fn.attributes);
        out.message(2, ProtobufWriter{}.bytes(1, fn.name).message(2, function));
    }
    attributes(out, 4, p.attributes);
    return out;
}

// An empty shape is left out entirely. Enumerated shapes and ranges are added beside the default
// shape, not in place of it.
ProtobufWriter arrayType(const PackageWriter::Feature& f) {
    ProtobufWriter array;
    std::vector<std::uint64_t> shape(f.shape.begin(), f.shape.end());
    if (!shape.empty()) array.packedVarints(1, shape);
    array.varint(2, arrayDataType(f.dataType));
    if (!f.enumeratedShapes.empty()) {
        ProtobufWriter shapes;
        for (const auto& s : f.enumeratedShapes) {
            shapes.message(1, ProtobufWriter{}.packedVarints(1, std::vector<std::uint64_t>(s.begin(), s.end())));
        }
        array.message(21, shapes);
    }
    if (!f.shapeRange.empty()) {
        ProtobufWriter ranges;
        for (const auto& [lo, hi] : f.shapeRange) {
            // The upper bound is written as a signed value, unlike the lower one, so a negative
            // bound keeps its sign in the encoding.
            ranges.message(1, ProtobufWriter{}.varint(1, static_cast<std::uint64_t>(lo)).int64(2, hi));
        }
        array.message(31, ranges);
    }
    return array;
}

// An array feature puts its type straight into field 5, while a state wraps the same array type in
// one more message in field 8.
ProtobufWriter featureDescription(const PackageWriter::Feature& f, bool isState) {
    ProtobufWriter type;
    if (isState) type.message(8, ProtobufWriter{}.message(1, arrayType(f)));
    else type.message(5, arrayType(f));
    if (f.isOptional) type.varint(1000, 1);
    return ProtobufWriter{}.bytes(1, f.name).message(3, type);
}

}  // namespace

PackageWriter& PackageWriter::program(std::string text) {
    bundle_.program(std::move(text));
    return *this;
}

// The copy for inputs_ has to come before the move into bundle_; the other way round, the package
// would describe a moved-from feature.
PackageWriter& PackageWriter::input(Feature feature) {
    inputs_.push_back(feature);
    bundle_.input(std::move(feature));
    return *this;
}

PackageWriter& PackageWriter::input(std::string name, std::string dataType, std::vector<std::int64_t> shape) {
    return input(Feature{std::move(name), std::move(dataType), std::move(shape), {}, {}, false});
}

// Stores copies first and moves the arguments into bundle_ afterwards, for the same reason as
// input().
PackageWriter& PackageWriter::output(std::string name, std::string dataType, std::vector<std::int64_t> shape) {
    outputs_.push_back(Feature{name, dataType, shape, {}, {}, false});
    bundle_.output(std::move(name), std::move(dataType), std::move(shape));
    return *this;
}

// States are kept only here and are not passed to bundle_, so the bundle written from the same
// writer gets no state feature from this call.
PackageWriter& PackageWriter::state(std::string name, std::string dataType, std::vector<std::int64_t> shape) {
    states_.push_back(Feature{std::move(name), std::move(dataType), std::move(shape), {}, {}, false});
    return *this;
}

PackageWriter& PackageWriter::function(FunctionFeatures features) {
    functions_.push_back(std::move(features));
    return *this;
}

PackageWriter& PackageWriter::defaultFunction(std::string name) {
    defaultFunction_ = std::move(name);
    return *this;
}

// A repeated key replaces the earlier value. The map is sorted, so the metadata comes out in key
// order whatever the order of the calls.
PackageWriter& PackageWriter::userDefined(std::string key, std::string value) {
    userDefined_[std::move(key)] = std::move(value);
    return *this;
}

PackageWriter& PackageWriter::specificationVersion(int version) {
    specificationVersion_ = version;
    return *this;
}

PackageWriter& PackageWriter::legacyNeuralNetwork() {
    legacy_ = true;
    return *this;
}

std::string PackageWriter::addWeight(const std::string& name, const std::string& type,
                                     const std::vector<std::int64_t>& shape, const std::vector<double>& values) {
    return bundle_.addWeight(name, type, shape, values);
}

// Builds everything afresh from the collected state on each call, so the setters may be called in
// any order before it.
std::string PackageWriter::modelSpecification() const {
    ProtobufWriter description;
    for (const Feature& f : inputs_) description.message(1, featureDescription(f, false));
    for (const Feature& f : outputs_) description.message(10, featureDescription(f, false));
    for (const Feature& f : states_) description.message(13, featureDescription(f, true));
    for (const FunctionFeatures& fn : functions_) {
        ProtobufWriter function;
        function.bytes(1, fn.name);
        for (const Feature& f : fn.inputs) function.message(2, featureDescription(f, false));
        for (const Feature& f : fn.outputs) function.message(3, featureDescription(f, false));
        for (const Feature& f : fn.states) function.message(6, featureDescription(f, true));
        description.message(20, function);
    }
    // The field is omitted when no default function was named.
    if (!defaultFunction_.empty()) description.bytes(21, defaultFunction_);
    ProtobufWriter metadata;
    metadata.bytes(3, "Sonwright tests");
    for (const auto& [key, value] : userDefined_) metadata.message(100, ProtobufWriter{}.bytes(1, key).bytes(2, value));
    description.message(100, metadata);

    ProtobufWriter model;
    model.int64(1, specificationVersion_);
    model.message(2, description);
    if (legacy_) {
        // A NeuralNetwork message with one empty layer.
        model.message(500, ProtobufWriter{}.message(1, ProtobufWriter{}.bytes(1, "dense_0")));
    } else {
        // The qualification is needed: inside this class, plain `program` finds the member
        // function and hides the free one. The text is parsed only at this point, and not at all
        // for a legacy network.
        model.message(502, testsupport::program(coreml::parseProgram(bundle_.programText())));
    }
    return model.data();
}

std::filesystem::path PackageWriter::write(const std::filesystem::path& directory, const std::string& packageName) const {
    const std::filesystem::path package = directory / (packageName + ".mlpackage");
    const std::filesystem::path data = package / "Data" / "com.apple.CoreML";
    std::filesystem::create_directories(data);
    // The specification is complete before the file is opened, so an exception while encoding
    // leaves the folders but no partial model.mlmodel.
    const std::string spec = modelSpecification();
    std::ofstream(data / "model.mlmodel", std::ios::binary).write(spec.data(), static_cast<std::streamsize>(spec.size()));
    // Working on a copy lets this const method call weightBytes() without touching bundle_.
    BundleWriter copy = bundle_;
    const auto& weights = copy.weightBytes();
    if (!weights.empty()) {
        std::filesystem::create_directories(data / "weights");
        std::ofstream(data / "weights" / "weight.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(weights.data()), static_cast<std::streamsize>(weights.size()));
    }
    nlohmann::ordered_json manifest;
    manifest["fileFormatVersion"] = "1.0.0";
    // nlohmann::json turns a braced list of pairs whose first parts are strings into an object, so
    // each identifier becomes a key here. The paths are relative to the Data folder.
    manifest["itemInfoEntries"] = {
        {"6A1F2E0C-3B4D-4E5F-8A9B-0C1D2E3F4A5B",
         {{"author", "com.apple.CoreML"}, {"description", "CoreML Model Specification"}, {"name", "model.mlmodel"},
          {"path", "com.apple.CoreML/model.mlmodel"}}},
        {"0f9e8d7c-6b5a-4938-a7b6-c5d4e3f2a1b0",
         {{"author", "com.apple.CoreML"}, {"description", "CoreML Model Weights"}, {"name", "weights"},
          {"path", "com.apple.CoreML/weights"}}},
    };
    // Must match the key of the model.mlmodel entry above, since that is how the package's root
    // model is found.
    manifest["rootModelIdentifier"] = "6A1F2E0C-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
    std::ofstream(package / "Manifest.json", std::ios::binary) << manifest.dump(2);
    return package;
}

}  // namespace testsupport
