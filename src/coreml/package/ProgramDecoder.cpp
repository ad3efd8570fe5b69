/*
 * Turns the protobuf form of an ML program into the Program tree: functions hold blocks, blocks
 * hold operations, and operations hold operands, attributes and further blocks. decodeProgram
 * creates one Decoder per program, whose methods mostly follow the message types and recurse where
 * the messages do. Two members are shared along the way: context_, which says where in the program
 * an error lies, and depth_, which bounds the recursion. Methods often gather a message's parts
 * first and interpret them after the loop, because protobuf fixes no field order and later steps
 * need earlier results, such as a value's type before its payload.
 */
#include "coreml/package/ProgramDecoder.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "coreml/Float16.hpp"
#include "coreml/MLModelError.hpp"
#include "coreml/mil/WeightBlobFile.hpp"
#include "platform/ScopeExit.hpp"

namespace coreml {
namespace {

// Deep enough for any converted network; keeps hostile nesting from exhausting the stack.
constexpr int maximumDepth = 64;

// The code 0, which is what an absent type field leaves behind, maps to nothing, so tensorType
// refuses a tensor without an element type.
std::optional<ElementType> elementTypeFromCode(std::uint64_t code) {
    switch (code) {
        case 1: return ElementType::boolean;
        case 2: return ElementType::string;
        case 10: return ElementType::fp16;
        case 11: return ElementType::fp32;
        case 12: return ElementType::fp64;
        case 13: return ElementType::bf16;
        case 21: return ElementType::int8;
        case 22: return ElementType::int16;
        case 23: return ElementType::int32;
        case 24: return ElementType::int64;
        case 25: return ElementType::int4;
        case 31: return ElementType::uint8;
        case 32: return ElementType::uint16;
        case 33: return ElementType::uint32;
        case 34: return ElementType::uint64;
        case 35: return ElementType::uint4;
        case 36: return ElementType::uint2;
        case 37: return ElementType::uint1;
        case 38: return ElementType::uint6;
        case 39: return ElementType::uint3;
        default: return std::nullopt;
    }
}

Datum numberDatum(double value) {
    Datum d;
    d.kind = Datum::Kind::number;
    d.number = value;
    return d;
}

// Fills both forms of the number. The double is exact only up to 2^53: 9007199254740993 is kept in
// `integer`, while `number` holds 9007199254740992.
Datum integerDatum(std::int64_t value) {
    Datum d;
    d.kind = Datum::Kind::number;
    d.isInteger = true;
    d.integer = value;
    d.number = static_cast<double>(value);
    return d;
}

// Also fills the numeric forms with 0 or 1, so that code reading a number or an integer gets a
// matching value.
Datum booleanDatum(bool value) {
    Datum d;
    d.kind = Datum::Kind::boolean;
    d.flag = value;
    d.number = value ? 1 : 0;
    d.integer = value ? 1 : 0;
    d.isInteger = true;
    return d;
}

Datum stringDatum(std::string text) {
    Datum d;
    d.kind = Datum::Kind::string;
    d.text = std::move(text);
    return d;
}

// Copies the bytes because `p` may have any alignment, which a plain pointer cast would not allow.
// The caller makes sure that sizeof(T) bytes are there.
template <typename T>
T readLittle(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    static_assert(std::endian::native == std::endian::little, "the model formats are little-endian");
    return value;
}

// One of the TensorValue payloads, before the element type decides how to read it.
struct TensorPayload {
    // The order matters: tensorValue casts the protobuf field numbers 1 to 7 directly to this
    // enum, so `floats` must stay 1 and `bytes` 7.
    enum class Field { none, floats, ints, bools, strings, longInts, doubles, bytes };
    Field field = Field::none;
    std::vector<float> floats;
    // Shared by ints, bools and longInts, still in raw wire form; elements() gives them their
    // meaning according to `field`.
    std::vector<std::uint64_t> varints;
    std::vector<std::string> strings;
    std::vector<double> doubles;
    // Refers to bytes owned elsewhere, so it has to be converted while those are still alive.
    std::span<const std::byte> bytes;
};

// Recursion runs along three paths: block to operation to block, valueType to itself, and literal
// through immediateValue and nested back to literal. Each path takes a level from the same depth
// counter. An exception ends the whole decoding, so neither context_ nor depth_ has to be usable
// after one.
class Decoder {
public:
    explicit Decoder(std::string source) : source_(std::move(source)) {}

    // Functions keep their order in the file, while attributes are sorted by key. Version and
    // function count are checked after the loop, as either field may come last.
    Program program(ProtobufReader message) {
        Program result;
        result.version = "1.3";  // the printed text uses the short scalar spelling of version 1.3 files
        bool haveVersion = false;
        while (message.next()) {
            switch (message.field()) {
                case 1:
                    haveVersion = true;
                    if (message.int64() != 1) message.fail("unsupported program version");
                    break;
                case 2: {
                    auto [name, entry] = mapEntry(message.message());
                    // Set before the checks that follow, since fail() puts it in front of its
                    // text.
                    context_ = "function '" + name + "'";
                    if (!entry) fail("has no definition");
                    // A plain protobuf map would let the later entry win; here a repeated function
                    // name is an error.
                    if (result.function(name) != nullptr) fail("is defined twice");
                    result.functions.push_back(function(std::move(name), *entry));
                    context_.clear();
                    break;
                }
                case 4: result.attributes.push_back(attributeEntry(message.message())); break;
                default: message.skip();
            }
        }
        context_ = "the program";
        if (!haveVersion) fail("has no version");
        if (result.functions.empty()) fail("has no function");
        sortByKey(result.attributes);
        return result;
    }

private:
    // The text continues the sentence that context_ begins: context "function 'main'" and text
    // "names no opset" read as "function 'main' names no opset". The kind is malformedBundle
    // unless the caller says that the input is merely unsupported.
    [[noreturn]] void fail(const std::string& what, MLModelError::Kind kind = MLModelError::Kind::malformedBundle) const {
        throw MLModelError(kind, "'" + source_ + "': ML program: " + context_ + " " + what);
    }

    // Keeps hostile nesting from exhausting the stack; the level is left when the guard ends.
    [[nodiscard]] auto enterNestedMessage() {
        // Levels 1 to 64 pass and the 65th fails. The caller has to keep the returned guard in a
        // named variable; a discarded one would give the level back at once and the limit would
        // never be reached.
        if (++depth_ > maximumDepth) fail("nests messages too deeply");
        return platform::ScopeExit([this] { --depth_; });
    }

    // Map entries have no defined order on the wire, so sorting makes the result independent of
    // how the file was written. Being stable, the sort leaves entries with equal keys in file
    // order.
    template <typename T>
    static void sortByKey(std::vector<std::pair<std::string, T>>& entries) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    // A map entry: key (field 1) and the value message (field 2), if present.
    std::pair<std::string, std::optional<ProtobufReader>> mapEntry(ProtobufReader entry) {
        std::string key;
        std::optional<ProtobufReader> value;
        while (entry.next()) {
            if (entry.field() == 1) key = entry.string();
            else if (entry.field() == 2) value = entry.message();
            else entry.skip();
        }
        return {std::move(key), value};
    }

    // Serves program, function and operation attributes alike. There is no enclosing type to fall
    // back on, so the value has to state its own.
    std::pair<std::string, Literal> attributeEntry(ProtobufReader entry) {
        auto [key, value] = mapEntry(entry);
        if (!value) fail("has attribute '" + key + "' without a value");
        return {key, literal(*value, nullptr, "attribute '" + key + "'")};
    }

    // A function can carry several bodies, each keyed by the opset it was written for. Only the
    // one matching the function's own opset is decoded; the others stay unread and so cannot cause
    // errors. The choice has to wait until the loop has seen both the opset and the bodies.
    Function function(std::string name, ProtobufReader message) {
        Function fn;
        fn.name = std::move(name);
        std::vector<std::pair<std::string, ProtobufReader>> specializations;
        std::string opset;
        while (message.next()) {
            switch (message.field()) {
                case 1: fn.parameters.push_back(namedType(message.message())); break;
                case 2: opset = message.string(); break;
                case 3: {
                    auto [key, block] = mapEntry(message.message());
                    // An entry without a block is dropped, so if it was the one needed, the search
                    // below reports a missing body.
                    if (block) specializations.emplace_back(std::move(key), *block);
                    break;
                }
                case 4: fn.attributes.push_back(attributeEntry(message.message())); break;
                default: message.skip();
            }
        }
        if (opset.empty()) fail("names no opset");
        // An empty name stands for an opset the runtime does not know. That is reported as
        // unsupported, since the file itself may be well formed.
        fn.opset = opsetTextName(opset);
        if (fn.opset.empty()) fail("uses opset '" + opset + "', which this runtime does not know", MLModelError::Kind::unsupportedOperation);
        const auto body = std::find_if(specializations.begin(), specializations.end(),
                                       [&](const auto& s) { return s.first == opset; });
        if (body == specializations.end()) fail("has no body for its opset '" + opset + "'");
        fn.body = block(body->second);
        sortByKey(fn.attributes);
        return fn;
    }

    // Nested blocks come back here through operation(), so the level is held in a named guard
    // until the whole block is decoded.
    Block block(ProtobufReader message) {
        const auto level = enterNestedMessage();
        Block result;
        while (message.next()) {
            switch (message.field()) {
                case 1: result.parameters.push_back(namedType(message.message())); break;
                case 2: result.outputs.push_back(message.string()); break;
                case 3: result.operations.push_back(operation(message.message())); break;
                default: message.skip();
            }
        }
        return result;
    }

    // The loop only collects inputs, blocks and attributes as unread messages. They are decoded
    // afterwards in a fixed order, so that errors in inputs and blocks can name the operation even
    // if its name attribute comes last in the file.
    Operation operation(ProtobufReader message) {
        Operation op;
        std::vector<std::pair<std::string, ProtobufReader>> inputs;
        std::vector<ProtobufReader> blocks;
        std::vector<ProtobufReader> attributes;
        while (message.next()) {
            switch (message.field()) {
                case 1: op.type = message.string(); break;
                case 2: {
                    auto [key, argument] = mapEntry(message.message());
                    if (!argument) fail("has an operation input '" + key + "' without bindings");
                    inputs.emplace_back(std::move(key), *argument);
                    break;
                }
                case 3: op.outputs.push_back(namedType(message.message())); break;
                case 4: blocks.push_back(message.message()); break;
                case 5: attributes.push_back(message.message()); break;
                default: message.skip();
            }
        }
        // Operations nest, so the enclosing context is saved, extended and finally put back. An
        // add inside a cond is reported as "function 'main', operation 'cond', operation 'add'",
        // each with its label in quotes where it has one.
        const std::string outer = context_;
        if (op.type.empty()) fail("has an operation without a type");
        // Attributes first: the name attribute labels the operation in later messages.
        for (ProtobufReader& entry : attributes) op.attributes.push_back(attributeEntry(entry));
        sortByKey(op.attributes);
        const std::string label = op.nameAttribute();
        context_ = outer + ", operation '" + op.type + "'" + (label.empty() ? std::string() : " \"" + label + "\"");
        // The key is passed along for messages only; operands are stored under it and sorted
        // afterwards.
        for (auto& [key, argument] : inputs) op.arguments.emplace_back(key, operand(argument, key));
        sortByKey(op.arguments);
        // Decoded while context_ still names this operation, so that errors inside the blocks show
        // the way to them.
        for (ProtobufReader& b : blocks) op.blocks.push_back(block(b));
        // Without this the next operation of the block would appear to lie inside this one.
        context_ = outer;
        return op;
    }

    // An input has one or more bindings. A single one is returned as it is; several become a tuple
    // operand with the bindings in file order.
    Operand operand(ProtobufReader argument, const std::string& key) {
        std::vector<Operand> bindings;
        while (argument.next()) {
            if (argument.field() != 1) {
                argument.skip();
                continue;
            }
            ProtobufReader binding = argument.message();
            Operand item;
            bool bound = false;
            while (binding.next()) {
                if (binding.field() == 1) {
                    item.kind = Operand::Kind::variable;
                    item.name = binding.string();
                    // Name and value are alternatives in a binding and the last one counts, so a
                    // literal read earlier is dropped.
                    item.literal.reset();
                    bound = true;
                } else if (binding.field() == 2) {
                    item.kind = Operand::Kind::literal;
                    item.literal = std::make_shared<Literal>(literal(binding.message(), nullptr, "input '" + key + "'"));
                    bound = true;
                } else {
                    binding.skip();
                }
            }
            // A binding message may be present and yet hold neither alternative, which is
            // different from an input without bindings, refused below.
            if (!bound) fail("binds input '" + key + "' to nothing");
            bindings.push_back(std::move(item));
        }
        if (bindings.empty()) fail("has input '" + key + "' without bindings");
        if (bindings.size() == 1) return std::move(bindings.front());
        Operand tuple;
        tuple.kind = Operand::Kind::tuple;
        tuple.items = std::move(bindings);
        return tuple;
    }

    // The type is tracked by a flag because a default TypeSpec cannot be told from a decoded one
    // here.
    NamedType namedType(ProtobufReader message) {
        NamedType result;
        bool haveType = false;
        while (message.next()) {
            if (message.field() == 1) {
                result.name = message.string();
            } else if (message.field() == 2) {
                result.type = valueType(message.message());
                haveType = true;
            } else {
                message.skip();
            }
        }
        if (result.name.empty()) fail("declares a value without a name");
        if (!haveType) fail("declares '" + result.name + "' without a type");
        return result;
    }

    // Dimension: a size, or -1 for an unknown one; `variadic` is set for an unknown rank.
    std::int64_t dimension(ProtobufReader message, bool* variadic) {
        // Stays empty until one of the two alternatives is seen, which keeps "size 0" apart from
        // "nothing given".
        std::optional<std::int64_t> size;
        while (message.next()) {
            if (message.field() == 1) {
                ProtobufReader constant = message.message();
                // Protobuf may leave out a zero, so an empty constant message means a size of 0.
                size = 0;
                while (constant.next()) {
                    if (constant.field() == 1) {
                        const std::uint64_t value = constant.varint();
                        // A larger value would turn negative in the cast below and be taken for an
                        // unknown dimension.
                        if (value > static_cast<std::uint64_t>(INT64_MAX)) fail("declares a dimension too large");
                        size = static_cast<std::int64_t>(value);
                    } else {
                        constant.skip();
                    }
                }
            } else if (message.field() == 2) {
                ProtobufReader unknown = message.message();
                size = -1;
                while (unknown.next()) {
                    // Calling boolean() already consumes field 1, whatever its value, so the other
                    // branch may skip only the remaining fields. List lengths pass a null
                    // `variadic`, and the flag is then read but has no effect.
                    if (unknown.field() == 1 && unknown.boolean() && variadic != nullptr) *variadic = true;
                    else if (unknown.field() != 1) unknown.skip();
                }
            } else {
                message.skip();
            }
        }
        if (!size) fail("declares a dimension that is neither known nor unknown");
        return *size;
    }

    // The five kinds are alternatives, and the last one present becomes the result. Element, key,
    // value and wrapped types are decoded by recursion, each taking another level of depth.
    TypeSpec valueType(ProtobufReader message) {
        const auto level = enterNestedMessage();
        std::optional<TypeSpec> result;
        while (message.next()) {
            TypeSpec spec;
            switch (message.field()) {
                case 1: spec = tensorType(message.message()); break;
                case 2: {
                    spec.kind = TypeSpec::Kind::list;
                    ProtobufReader list = message.message();
                    std::optional<TypeSpec> element;
                    while (list.next()) {
                        if (list.field() == 1) element = valueType(list.message());
                        else if (list.field() == 2) spec.listLength = dimension(list.message(), nullptr);
                        else list.skip();
                    }
                    // The element type is required, while the length is optional. immediateValue
                    // relies on this: a decoded list type has exactly one child.
                    if (!element) fail("declares a list without an element type");
                    spec.children.push_back(std::move(*element));
                    break;
                }
                case 3: {
                    spec.kind = TypeSpec::Kind::tuple;
                    ProtobufReader tuple = message.message();
                    while (tuple.next()) {
                        if (tuple.field() == 1) spec.children.push_back(valueType(tuple.message()));
                        else tuple.skip();
                    }
                    break;
                }
                case 4: {
                    spec.kind = TypeSpec::Kind::dict;
                    ProtobufReader dict = message.message();
                    std::optional<TypeSpec> key;
                    std::optional<TypeSpec> value;
                    while (dict.next()) {
                        if (dict.field() == 1) key = valueType(dict.message());
                        else if (dict.field() == 2) value = valueType(dict.message());
                        else dict.skip();
                    }
                    if (!key || !value) fail("declares a dictionary without a key or value type");
                    // Key first, then value: immediateValue reads children[0] and children[1] by
                    // these positions without checking them again.
                    spec.children = {std::move(*key), std::move(*value)};
                    break;
                }
                case 5: {
                    spec.kind = TypeSpec::Kind::state;
                    ProtobufReader state = message.message();
                    std::optional<TypeSpec> wrapped;
                    while (state.next()) {
                        if (state.field() == 1) wrapped = valueType(state.message());
                        else state.skip();
                    }
                    if (!wrapped) fail("declares a state without a wrapped type");
                    spec.children.push_back(std::move(*wrapped));
                    break;
                }
                // The `continue` belongs to the loop, not the switch. It passes over the
                // assignment below, which would otherwise replace a decoded type with an empty
                // one.
                default: message.skip(); continue;
            }
            result = std::move(spec);
        }
        if (!result) fail("declares a value of no type");
        return *result;
    }

    // Element type, rank and dimensions are separate fields that must agree, so they are compared
    // once all are read.
    TypeSpec tensorType(ProtobufReader message) {
        TypeSpec spec;
        spec.kind = TypeSpec::Kind::tensor;
        std::uint64_t code = 0;
        std::int64_t rank = 0;
        bool variadic = false;
        while (message.next()) {
            switch (message.field()) {
                case 1: code = message.varint(); break;
                case 2: rank = message.int64(); break;
                case 3: spec.dims.push_back(dimension(message.message(), &variadic)); break;
                default: message.skip();
            }
        }
        // Known codes that the runtime has no element type for. They are caught before the lookup
        // so that the error says unsupported instead of malformed.
        if (code == 40 || code == 41) {
            fail("uses 8-bit float tensors, which this runtime does not support", MLModelError::Kind::unsupportedOperation);
        }
        const auto element = elementTypeFromCode(code);
        if (!element) fail("declares a tensor of unknown element type " + std::to_string(code));
        spec.elementType = *element;
        // A negative rank or a variadic dimension both mean that the rank is unknown. Dimensions
        // that were listed are then dropped, so a variadic type has none.
        if (rank < 0 || variadic) {
            spec.variadicRank = true;
            spec.dims.clear();
        } else if (rank > 0 && static_cast<std::size_t>(rank) != spec.dims.size()) {
            fail("declares a tensor of rank " + std::to_string(rank) + " with " + std::to_string(spec.dims.size()) +
                 " dimensions");
        }
        return spec;
    }

    // Value → Literal. `expected` is the enclosing type's element type for values nested in
    // tuples, lists and dictionaries, which may leave out their own.
    Literal literal(ProtobufReader message, const TypeSpec* expected, const std::string& what) {
        // Values inside tuples, lists and dictionaries return here through nested(), so each
        // nesting costs a level.
        const auto level = enterNestedMessage();
        Literal result;
        std::optional<TypeSpec> type;
        std::optional<ProtobufReader> immediate;
        std::optional<BlobReference> blob;
        while (message.next()) {
            switch (message.field()) {
                case 2: type = valueType(message.message()); break;
                // An immediate value and a weight file reference are alternatives: each discards
                // the other, so at most one is set after the loop.
                case 3: immediate = message.message(); blob.reset(); break;
                case 5: {
                    ProtobufReader file = message.message();
                    BlobReference ref;
                    while (file.next()) {
                        if (file.field() == 1) ref.path = file.string();
                        else if (file.field() == 2) ref.offset = file.varint();
                        else file.skip();
                    }
                    if (ref.path.empty()) fail("has " + what + " in a weight file without a name");
                    blob = ref;
                    immediate.reset();
                    break;
                }
                default: message.skip();
            }
        }
        // A type written with the value takes precedence over the one expected from outside.
        if (!type && expected != nullptr) type = *expected;
        if (!type) fail("has " + what + " without a type");
        result.type = std::move(*type);
        // Only the file name and offset are recorded; the weights themselves are not read here.
        if (blob) {
            if (result.type.kind != TypeSpec::Kind::tensor) fail("has " + what + " in a weight file that is not a tensor");
            result.blob = *blob;
            return result;
        }
        if (!immediate) fail("has " + what + " without a value");
        // Has to wait for the loop's end, because the payload cannot be interpreted without the
        // type and the type may come later.
        result.payload = immediateValue(*immediate, result.type, what);
        return result;
    }

    // Fields 1 to 4 hold a tensor, tuple, list or dictionary. Each must match the kind of the
    // declared type, and if several are present the last one counts.
    Datum immediateValue(ProtobufReader message, const TypeSpec& type, const std::string& what) {
        std::optional<Datum> result;
        while (message.next()) {
            const std::uint32_t field = message.field();
            if (field < 1 || field > 4) {
                message.skip();
                continue;
            }
            ProtobufReader body = message.message();
            if (field == 1) {
                if (type.kind != TypeSpec::Kind::tensor) fail("gives a tensor for " + what + " of type " + type.toString());
                result = tensorValue(body, type, what);
                continue;
            }
            Datum d;
            const bool isDict = field == 4;
            d.kind = field == 2 ? Datum::Kind::tuple : field == 3 ? Datum::Kind::list : Datum::Kind::dict;
            const TypeSpec::Kind wanted = field == 2 ? TypeSpec::Kind::tuple : field == 3 ? TypeSpec::Kind::list : TypeSpec::Kind::dict;
            // Besides reporting a mismatch, this check guarantees that the children used below
            // belong to the right kind of type, in particular that a dictionary type has its key
            // and value type.
            if (type.kind != wanted) fail("gives a value for " + what + " that does not match its type " + type.toString());
            std::size_t index = 0;
            while (body.next()) {
                if (body.field() != 1) {
                    body.skip();
                    continue;
                }
                if (isDict) {
                    ProtobufReader pair = body.message();
                    // Each pair is stored as a small Datum of kind dict with two items, key and
                    // value. The whole dictionary is thus a dict whose items are again dicts.
                    Datum entry;
                    entry.kind = Datum::Kind::dict;
                    std::optional<Datum> key;
                    std::optional<Datum> value;
                    while (pair.next()) {
                        if (pair.field() == 1) key = nested(pair.message(), &type.children[0], what);
                        else if (pair.field() == 2) value = nested(pair.message(), &type.children[1], what);
                        else pair.skip();
                    }
                    if (!key || !value) fail("has a dictionary entry without key or value in " + what);
                    entry.items = {std::move(*key), std::move(*value)};
                    d.items.push_back(std::move(entry));
                } else {
                    // All items of a list share one element type, while a tuple has a type per
                    // position. A value beyond the tuple's types gets none to fall back on; if it
                    // brings its own it is still decoded, and the count below refuses the tuple.
                    const TypeSpec* child = nullptr;
                    if (field == 3) child = type.children.empty() ? nullptr : &type.children[0];
                    else if (index < type.children.size()) child = &type.children[index];
                    d.items.push_back(nested(body.message(), child, what));
                }
                ++index;
            }
            if (field == 2 && d.items.size() != type.children.size()) {
                fail("gives " + std::to_string(d.items.size()) + " values for " + what + " of type " + type.toString());
            }
            result = std::move(d);
        }
        if (!result) fail("has " + what + " without a value");
        return *result;
    }

    // A value inside a tuple, list or dictionary: written bare in program text.
    Datum nested(ProtobufReader message, const TypeSpec* expected, const std::string& what) {
        // The type only steers the decoding and is then dropped, because the enclosing type
        // already describes the value.
        Literal inner = literal(message, expected, what);
        if (inner.blob) fail("has a weight file reference nested inside " + what);
        return std::move(inner.payload);
    }

    // Works in three steps: collect the raw payload, compute how many values the shape calls for,
    // then convert and compare. A shape with unknown dimensions takes any number of values.
    Datum tensorValue(ProtobufReader message, const TypeSpec& type, const std::string& what) {
        TensorPayload payload;
        while (message.next()) {
            const std::uint32_t field = message.field();
            if (field < 1 || field > 7) {
                message.skip();
                continue;
            }
            // Payloads are alternatives as well. Starting afresh lets the last one win and keeps
            // values of an earlier one from mixing in.
            payload = TensorPayload{};
            payload.field = static_cast<TensorPayload::Field>(field);
            ProtobufReader body = message.message();
            while (body.next()) {
                if (body.field() != 1) {
                    body.skip();
                    continue;
                }
                switch (payload.field) {
                    case TensorPayload::Field::floats: body.appendFloats(payload.floats); break;
                    case TensorPayload::Field::ints:
                    case TensorPayload::Field::bools:
                    case TensorPayload::Field::longInts: body.appendVarints(payload.varints); break;
                    case TensorPayload::Field::strings: payload.strings.push_back(body.string()); break;
                    case TensorPayload::Field::doubles: body.appendDoubles(payload.doubles); break;
                    case TensorPayload::Field::bytes: payload.bytes = body.bytes(); break;
                    case TensorPayload::Field::none: break;
                }
            }
        }
        // The product of the dimensions: 2 by 3 goes from 1 to 2 to 6, and a scalar without
        // dimensions stays at 1. An unknown dimension clears the count, and it then remains
        // cleared for the rest of the loop.
        std::optional<std::int64_t> expectedCount = 1;
        for (std::int64_t d : type.dims) {
            if (d < 0) expectedCount.reset();
            if (!expectedCount) continue;
            // No immediate value comes near this; the check keeps the product from overflowing.
            if (d > 0 && *expectedCount > (std::int64_t{1} << 40) / d) {
                fail("has " + what + " of type " + type.toString() + ", too large for an immediate value");
            }
            expectedCount = *expectedCount * d;
        }
        if (type.variadicRank) expectedCount.reset();
        std::vector<Datum> items = elements(payload, type.elementType, expectedCount, what);
        if (expectedCount && static_cast<std::int64_t>(items.size()) != *expectedCount) {
            fail("has " + what + " with " + std::to_string(items.size()) + " values for type " + type.toString());
        }
        // front() is valid here: without dimensions the expected count is 1, and the comparison
        // above has confirmed it.
        if (type.dims.empty() && !type.variadicRank) return std::move(items.front());
        Datum list;
        list.kind = Datum::Kind::list;
        list.items = std::move(items);
        return list;
    }

    // A float written for an integer element: only a whole number an int64 holds is that
    // integer (a cast of anything else is undefined, and would be a value nobody wrote).
    std::int64_t integerOfFloat(float value, const std::string& what) const {
        // 2^63 is exact as a float, while the largest int64 is not, hence the strict comparison
        // above and the inclusive one below. NaN fails the comparison with its own truncation and
        // infinity fails the range; 3.0 passes as 3 and 2.5 does not.
        constexpr float twoTo63 = 9223372036854775808.0f;
        if (!(value == std::trunc(value) && value >= -twoTo63 && value < twoTo63)) {
            char text[32];
            const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
            fail("has " + what + " holding " + std::string(text, end) + ", not an integer");
        }
        return static_cast<std::int64_t>(value);
    }

    // The payload field says how the raw values are read, and the element type which form of Datum
    // they become, since a file may, for example, store the values of a float tensor as ints.
    // `count` matters only for raw bytes.
    std::vector<Datum> elements(const TensorPayload& payload, ElementType element, std::optional<std::int64_t> count,
                                const std::string& what) {
        using Field = TensorPayload::Field;
        std::vector<Datum> items;
        const auto asElement = [&](std::int64_t value) {
            return element == ElementType::boolean ? booleanDatum(value != 0) : integerDatum(value);
        };
        switch (payload.field) {
            // A tensor without any payload yields no values, which the caller accepts only if the
            // shape holds none or is not fully known.
            case Field::none: break;
            case Field::floats:
                for (float v : payload.floats) items.push_back(isFloatType(element) ? numberDatum(v) : asElement(integerOfFloat(v, what)));
                break;
            case Field::doubles:
                for (double v : payload.doubles) items.push_back(numberDatum(v));
                break;
            case Field::ints:
                // A stored -1 arrives as 0xFFFFFFFFFFFFFFFF; its low 32 bits are 0xFFFFFFFF, which
                // as an int32 is -1 again.
                for (std::uint64_t v : payload.varints) {
                    // int32 values travel sign-extended to 64 bits.
                    const auto value = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
                    items.push_back(isFloatType(element) ? numberDatum(static_cast<double>(value)) : asElement(value));
                }
                break;
            case Field::longInts:
                for (std::uint64_t v : payload.varints) items.push_back(asElement(static_cast<std::int64_t>(v)));
                break;
            case Field::bools:
                for (std::uint64_t v : payload.varints) items.push_back(asElement(v != 0 ? 1 : 0));
                break;
            case Field::strings:
                if (element != ElementType::string) fail("gives strings for " + what + " of element type " + std::string(elementTypeName(element)));
                for (const std::string& s : payload.strings) items.push_back(stringDatum(s));
                break;
            case Field::bytes: items = byteElements(payload.bytes, element, count, what); break;
        }
        // The counterpart of the check for string payloads above. A missing payload is let
        // through, so that an empty string tensor remains possible.
        if (element == ElementType::string && payload.field != Field::strings && payload.field != Field::none) {
            fail("gives numbers for " + what + " of element type string");
        }
        return items;
    }

    // Handles two layouts: widths that are not whole bytes are unpacked from a continuous run of
    // bits, and the others are read one value at a time.
    std::vector<Datum> byteElements(std::span<const std::byte> bytes, ElementType element,
                                    std::optional<std::int64_t> count, const std::string& what) {
        std::vector<Datum> items;
        const int bits = bitWidth(element);
        if (element == ElementType::string || bits == 0) fail("gives raw bytes for " + what + " of element type string");
        if (bits % 8 != 0) {
            // The byte length alone cannot give the count, because the last byte may be partly
            // unused: 3 bytes hold six 4-bit values, but equally the five of a shape that needs
            // only 20 bits.
            if (!count) fail("gives packed values for " + what + " whose shape is not known");
            // Five 4-bit values need 20 bits, so 3 bytes are enough and 2 are not. tensorValue has
            // limited the count to 2^40, so the product cannot overflow. The check also comes
            // before the allocation below, whose size is thereby bounded by the bytes really
            // present.
            if (static_cast<std::uint64_t>(*count) * static_cast<std::uint64_t>(bits) > bytes.size() * 8ull) {
                fail("has " + what + " with fewer packed values than its shape holds");
            }
            std::vector<std::int32_t> values(static_cast<std::size_t>(*count));
            // The flag is true for int4 alone, the one signed type among those narrower than a
            // byte.
            unpackBits(bytes, bits, element == ElementType::int4, values);
            for (std::int32_t v : values) items.push_back(integerDatum(v));
            return items;
        }
        const std::size_t width = static_cast<std::size_t>(bits / 8);
        // Guarantees that each step of the loop finds a complete value, so that the last read does
        // not run past the end.
        if (bytes.size() % width != 0) fail("has " + what + " whose bytes are not a whole number of values");
        for (std::size_t at = 0; at < bytes.size(); at += width) {
            const std::byte* p = bytes.data() + at;
            switch (element) {
                case ElementType::fp16: items.push_back(numberDatum(halfBitsToFloat(readLittle<std::uint16_t>(p)))); break;
                // A bf16 is the upper half of an fp32, so shifting it up restores the float:
                // 0x3F80 becomes 0x3F800000, which is 1.0.
                case ElementType::bf16:
                    items.push_back(numberDatum(std::bit_cast<float>(static_cast<std::uint32_t>(readLittle<std::uint16_t>(p)) << 16)));
                    break;
                case ElementType::fp32: items.push_back(numberDatum(std::bit_cast<float>(readLittle<std::uint32_t>(p)))); break;
                case ElementType::fp64: items.push_back(numberDatum(std::bit_cast<double>(readLittle<std::uint64_t>(p)))); break;
                case ElementType::int8: items.push_back(integerDatum(static_cast<std::int8_t>(p[0]))); break;
                case ElementType::uint8: items.push_back(integerDatum(static_cast<std::uint8_t>(p[0]))); break;
                case ElementType::boolean: items.push_back(booleanDatum(p[0] != std::byte{0})); break;
                case ElementType::int16: items.push_back(integerDatum(readLittle<std::int16_t>(p))); break;
                case ElementType::uint16: items.push_back(integerDatum(readLittle<std::uint16_t>(p))); break;
                case ElementType::int32: items.push_back(integerDatum(readLittle<std::int32_t>(p))); break;
                case ElementType::uint32: items.push_back(integerDatum(readLittle<std::uint32_t>(p))); break;
                case ElementType::int64:
                case ElementType::uint64: items.push_back(integerDatum(readLittle<std::int64_t>(p))); break;
                default: fail("gives raw bytes for " + what + " of element type " + std::string(elementTypeName(element)));
            }
        }
        return items;
    }

    std::string source_;
    // The subject of each error sentence. program() sets it for every function, and operation()
    // extends and restores it.
    std::string context_;
    // Counts the open levels of blocks, types and values together, so mixed nesting shares a
    // single limit.
    int depth_ = 0;
};

}  // namespace

// A new Decoder for each call starts with an empty context and depth 0, so calls do not influence
// each other. The file name for messages comes from the reader.
Program decodeProgram(ProtobufReader message) {
    Decoder decoder(message.source());
    return decoder.program(message);
}

}  // namespace coreml
