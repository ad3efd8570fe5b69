/*
 * Renders a Program as program text by appending to a single string, going from functions to
 * blocks, operations, operands and literals. Types and values recurse separately: printType spells
 * a type, while appendLiteral and appendDatum walk a payload alongside its type to choose brackets
 * and element spelling. Names of functions, opsets, operations, arguments, attributes, parameters
 * and variables pass through identifier(), which throws malformedBundle on one that would not fit
 * the grammar. The output string is local to printProgram, so a throw leaves the caller with no
 * partial text.
 */
#include "coreml/package/ProgramPrinter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "coreml/MLModelError.hpp"

namespace coreml {
namespace {

// Compares against ASCII ranges directly, so the result does not depend on the locale. '@' and
// digits are accepted after the first character: "a@1" passes, while "1a", "x.y" and the empty
// string fail.
bool isIdentifier(const std::string& name) {
    if (name.empty()) return false;
    const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!start(name[0])) return false;
    for (char c : name) {
        if (!start(c) && !(c >= '0' && c <= '9') && c != '@') return false;
    }
    return true;
}

// Hands back the same reference it was given, so a check can sit inside a concatenation. `what`
// only labels the name in the error message.
const std::string& identifier(const std::string& name, const char* what) {
    if (!isIdentifier(name)) {
        throw MLModelError(MLModelError::Kind::malformedBundle,
                           std::string("ML program: ") + what + " '" + name + "' is not a valid program identifier");
    }
    return name;
}

// Empty dims are not enough: a tensor of variadic rank is excluded, so it keeps its full tensor
// spelling.
bool isScalar(const TypeSpec& type) {
    return type.kind == TypeSpec::Kind::tensor && type.dims.empty() && !type.variadicRank;
}

// Only these six characters are escaped; other bytes, including those of multi-byte UTF-8
// sequences, are copied as they are. The loop runs over the string's size, so an embedded NUL is
// written as \0 and does not end the text.
void appendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
    out += '"';
}

template <typename F>
void appendHexFloat(std::string& out, F value) {
    // NaN and infinity have no hex digits, so they are spelled as words first. The sign and
    // payload of a NaN are dropped.
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
    // prints as -0x0p+0.
    if (std::signbit(value)) out += '-';
    char buffer[64];
    // to_chars writes the shortest exact hex form without a "0x" prefix, hence the sign and prefix
    // are added by hand around the absolute value: -0.75 yields "1.8p-1" here and "-0x1.8p-1" in
    // the text.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex);
    out += "0x";
    out.append(buffer, end);
}

void appendInteger(std::string& out, const Datum& d, ElementType element) {
    if (d.kind == Datum::Kind::boolean) {
        out += d.flag ? "1" : "0";
        return;
    }
    if (!d.isInteger) {
        // Not a whole number: printed as it is, so that reading the text back refuses it
        // instead of this casting it to some other value.
        appendHexFloat(out, d.number);
        return;
    }
    // Converting to unsigned recovers the upper half of the uint64 range: a stored -1 prints as
    // 18446744073709551615.
    out += element == ElementType::uint64 ? std::to_string(static_cast<std::uint64_t>(d.integer)) : std::to_string(d.integer);
}

// One element of a tensor payload, spelled for `element`.
void appendElement(std::string& out, const Datum& d, ElementType element) {
    // Either the type or the datum can select the quoted form, so text found under a numeric type
    // is still printed as text and not as a number.
    if (element == ElementType::string || d.kind == Datum::Kind::string) {
        appendQuoted(out, d.text);
        return;
    }
    if (element == ElementType::boolean) {
        out += (d.kind == Datum::Kind::boolean ? d.flag : d.number != 0) ? "true" : "false";
        return;
    }
    if (isFloatType(element)) {
        // An integer no double holds is printed as it is: the loader rounds it once.
        if (d.isInteger && d.excessOverNumber() != 0) {
            out += d.integerText();
            return;
        }
        const double value = d.number;
        // A float32 constant prints as the float it loads as. The others print the double
        // itself, which the loader rounds once: through a float, a value just off a halfway
        // point of float16 or bfloat16 would land on it and round to the even side. A double
        // past the float range is printed as it is too, so that reading the text back refuses
        // it instead of this turning it into an infinity.
        const bool fitsFloat = !std::isfinite(value) || std::isfinite(static_cast<float>(value));
        // For 0.1 an fp32 element prints 0x1.99999ap-4, while the other float types print the
        // double, 0x1.999999999999ap-4.
        if (element == ElementType::fp32 && fitsFloat) appendHexFloat(out, static_cast<float>(value));
        else appendHexFloat(out, value);
        return;
    }
    appendInteger(out, d, element);
}

// Declared early because literals and data recurse into each other: a typed datum holds a whole
// literal.
void appendLiteral(std::string& out, const Literal& literal);

// A bare value inside a payload: its spelling follows from `type`.
void appendDatum(std::string& out, const Datum& d, const TypeSpec& type) {
    // A typed datum carries its own type and is printed with it, ignoring the `type` passed in.
    if (d.kind == Datum::Kind::typed && d.typed) {
        appendLiteral(out, *d.typed);
        return;
    }
    const auto appendItems = [&](char open, char close, auto&& typeOf) {
        out += open;
        for (std::size_t k = 0; k < d.items.size(); ++k) {
            if (k > 0) out += ", ";
            appendDatum(out, d.items[k], typeOf(k));
        }
        out += close;
    };
    switch (type.kind) {
        case TypeSpec::Kind::tensor:
            // Nesting comes from the datum, not from the dims: each level passes the same tensor
            // type down until a leaf reaches appendElement. A 2x2 integer payload held as two
            // lists prints as [[1, 2], [3, 4]].
            if (d.kind == Datum::Kind::list || d.kind == Datum::Kind::tuple) {
                appendItems('[', ']', [&](std::size_t) -> const TypeSpec& { return type; });
            } else {
                appendElement(out, d, type.elementType);
            }
            return;
        case TypeSpec::Kind::tuple:
            appendItems('(', ')', [&](std::size_t k) -> const TypeSpec& {
                // Items beyond the declared children fall back to the tuple type itself, which
                // keeps the index in range.
                return k < type.children.size() ? type.children[k] : type;
            });
            return;
        case TypeSpec::Kind::list:
        case TypeSpec::Kind::state:
            appendItems('[', ']', [&](std::size_t) -> const TypeSpec& {
                return type.children.empty() ? type : type.children[0];
            });
            return;
        // Each entry is a datum whose own items are the key and the value, giving {{k1, v1}, {k2,
        // v2}}.
        case TypeSpec::Kind::dict:
            out += '{';
            for (std::size_t k = 0; k < d.items.size(); ++k) {
                const Datum& entry = d.items[k];
                if (k > 0) out += ", ";
                out += '{';
                for (std::size_t j = 0; j < entry.items.size(); ++j) {
                    if (j > 0) out += ", ";
                    // Key, then value; anything further is malformed but printed as a value.
                    const TypeSpec& itemType = type.children.size() == 2 ? type.children[std::min<std::size_t>(j, 1)] : type;
                    appendDatum(out, entry.items[j], itemType);
                }
                out += '}';
            }
            out += '}';
            return;
    }
}

void appendLiteral(std::string& out, const Literal& literal) {
    // With a blob only the path and offset are written; the payload is not looked at.
    if (literal.blob) {
        // Blob-backed values keep the tensor spelling even when they hold one element.
        out += literal.type.toString() + "(BLOBFILE(path = string(";
        appendQuoted(out, literal.blob->path);
        out += "), offset = uint64(" + std::to_string(literal.blob->offset) + ")))";
        return;
    }
    out += printType(literal.type);
    out += '(';
    if (isScalar(literal.type)) {
        appendElement(out, literal.payload, literal.type.elementType);
    } else {
        appendDatum(out, literal.payload, literal.type);
    }
    out += ')';
}

// Tuples recurse, so operands may nest. A literal operand must have its literal set, since it is
// dereferenced here.
void appendOperand(std::string& out, const Operand& operand) {
    switch (operand.kind) {
        case Operand::Kind::variable: out += identifier(operand.name, "variable"); return;
        case Operand::Kind::literal: appendLiteral(out, *operand.literal); return;
        case Operand::Kind::tuple:
            out += '(';
            for (std::size_t k = 0; k < operand.items.size(); ++k) {
                if (k > 0) out += ", ";
                appendOperand(out, operand.items[k]);
            }
            out += ')';
            return;
    }
}

void appendAttributes(std::string& out, const std::vector<std::pair<std::string, Literal>>& attributes) {
    // An empty list prints nothing at all, not "[]". Callers that put a separator around the
    // attributes therefore test for emptiness themselves.
    if (attributes.empty()) return;
    out += '[';
    for (std::size_t k = 0; k < attributes.size(); ++k) {
        if (k > 0) out += ", ";
        out += identifier(attributes[k].first, "attribute");
        out += " = ";
        appendLiteral(out, attributes[k].second);
    }
    out += ']';
}

void appendParameters(std::string& out, const std::vector<NamedType>& parameters) {
    out += '(';
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        if (k > 0) out += ", ";
        out += printType(parameters[k].type) + " " + identifier(parameters[k].name, "parameter");
    }
    out += ')';
}

void appendBlock(std::string& out, const Block& block, int depth);

void appendOperation(std::string& out, const Operation& op, int depth) {
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
    for (std::size_t k = 0; k < op.outputs.size(); ++k) {
        if (k > 0) out += ", ";
        out += printType(op.outputs[k].type) + " " + identifier(op.outputs[k].name, "variable");
    }
    // An operation without outputs starts directly with its type, with no equals sign.
    if (!op.outputs.empty()) out += " = ";
    out += identifier(op.type, "operation type");
    out += '(';
    for (std::size_t k = 0; k < op.arguments.size(); ++k) {
        if (k > 0) out += ", ";
        out += identifier(op.arguments[k].first, "argument");
        out += " = ";
        appendOperand(out, op.arguments[k].second);
    }
    out += ')';
    appendAttributes(out, op.attributes);
    // Nested blocks follow the attributes on the same line and get the operation's own depth, so
    // their closing brace lines up with the start of the statement. Parameters are printed only if
    // the block has some.
    for (const Block& block : op.blocks) {
        out += ' ';
        if (!block.parameters.empty()) {
            appendParameters(out, block.parameters);
            out += ' ';
        }
        appendBlock(out, block, depth);
    }
    out += ";\n";
}

// "{", the statements one level deeper, "} -> (outputs)" at `depth`.
void appendBlock(std::string& out, const Block& block, int depth) {
    out += "{\n";
    // Each operation ends its own line, so the closing brace starts a fresh one. No newline
    // follows the outputs, because the callers add ";\n".
    for (const Operation& op : block.operations) appendOperation(out, op, depth + 1);
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
    out += "} -> (";
    for (std::size_t k = 0; k < block.outputs.size(); ++k) {
        if (k > 0) out += ", ";
        out += identifier(block.outputs[k], "output");
    }
    out += ')';
}

}  // namespace

// Scalars use the bare element name and other tensors the spelling from toString; container types
// recurse into their children. Missing children leave the brackets empty, as in "state<>", and a
// negative list length prints as "?".
std::string printType(const TypeSpec& type) {
    switch (type.kind) {
        case TypeSpec::Kind::tensor:
            if (isScalar(type)) return std::string(elementTypeName(type.elementType));
            return type.toString();
        case TypeSpec::Kind::state: return "state<" + (type.children.empty() ? std::string() : printType(type.children[0])) + ">";
        case TypeSpec::Kind::list:
            return "list<" + (type.children.empty() ? std::string() : printType(type.children[0])) + ", " +
                   (type.listLength < 0 ? std::string("?") : std::to_string(type.listLength)) + ">";
        case TypeSpec::Kind::tuple:
        case TypeSpec::Kind::dict: {
            std::string text = type.kind == TypeSpec::Kind::tuple ? "tuple<" : "dict<";
            for (std::size_t k = 0; k < type.children.size(); ++k) {
                if (k > 0) text += ", ";
                text += printType(type.children[k]);
            }
            return text + ">";
        }
    }
    // Reached only if kind holds none of the enumerators handled above.
    return {};
}

// Gives the same spelling a literal has inside a printed program.
std::string printLiteral(const Literal& literal) {
    std::string out;
    appendLiteral(out, literal);
    return out;
}

std::string printProgram(const Program& program) {
    // An empty version falls back to 1.3, so the header always carries one.
    std::string out = "program(" + (program.version.empty() ? std::string("1.3") : program.version) + ")\n";
    if (!program.attributes.empty()) {
        appendAttributes(out, program.attributes);
        out += '\n';
    }
    out += "{\n";
    for (const Function& fn : program.functions) {
        out += "    func " + identifier(fn.name, "function") + "<" + identifier(fn.opset, "opset") + ">";
        appendParameters(out, fn.parameters);
        if (!fn.attributes.empty()) {
            out += ' ';
            appendAttributes(out, fn.attributes);
        }
        out += ' ';
        // Depth 1 matches the four spaces before "func": statements in the body are indented by
        // eight and the closing brace by four.
        appendBlock(out, fn.body, 1);
        out += ";\n";
    }
    out += "}\n";
    return out;
}

}  // namespace coreml
