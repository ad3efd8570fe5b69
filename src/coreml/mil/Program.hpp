#pragma once
// The parsed form of a program text ("model.mil"): functions, their operations and the
// literal values they carry, exactly as written. Planning and execution live elsewhere.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/mil/ElementType.hpp"

namespace coreml {

struct SourceLocation {
    int line = 0;
    int column = 0;
};

struct TypeSpec {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    ElementType elementType = ElementType::fp32;  // tensors
    std::vector<std::int64_t> dims;                // tensors; -1 = unknown ("?")
    bool variadicRank = false;                     // tensor of unknown rank
    std::vector<TypeSpec> children;                // state, list, tuple, dict (key, value)
    std::int64_t listLength = -1;                  // lists; -1 = dynamic

    std::string toString() const;
};

// A bare literal as it appears inside a payload: a number, string, boolean, or a bracketed
// list / parenthesised tuple / braced dictionary of further literals.
struct Datum {
    enum class Kind { number, string, boolean, list, tuple, dict, typed };
    Kind kind = Kind::number;
    double number = 0;
    std::int64_t integer = 0;  // exact value when the number was written as an integer
    bool isInteger = false;
    // For a number written as a float: the sign of (the value as written − number) where number
    // lies halfway between two values of a narrower float type, so that a constant of that
    // type still rounds from the value as written (see roundToFormat); 0 elsewhere.
    std::int8_t spelledExcess = 0;
    std::string text;
    bool flag = false;
    std::vector<Datum> items;
    std::shared_ptr<struct Literal> typed;  // a typed value nested in a payload

    // Whether an integer is an unsigned one past 2^63 − 1, which `integer` keeps only in its
    // bits (`number` keeps its sign), and the integer as written.
    bool wrapsPastInt64() const { return isInteger && (integer < 0) != (number < 0); }
    std::string integerText() const;
    // The sign of (the value as written − number): exact for an integer (a double holds them
    // only up to 2^53), spelledExcess for a float.
    int excessOverNumber() const;
};

struct BlobReference {
    std::string path;
    std::uint64_t offset = 0;
};

struct Literal {
    TypeSpec type;
    std::optional<BlobReference> blob;
    Datum payload;
    SourceLocation location;
};

struct Operand {
    enum class Kind { variable, literal, tuple };
    Kind kind = Kind::variable;
    std::string name;
    std::shared_ptr<Literal> literal;
    std::vector<Operand> items;
    SourceLocation location;
};

struct NamedType {
    TypeSpec type;
    std::string name;
};

struct Block;

struct Operation {
    std::string type;
    std::vector<NamedType> outputs;
    std::vector<std::pair<std::string, Operand>> arguments;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Block> blocks;
    SourceLocation location;

    const Literal* attribute(const std::string& key) const;
    std::string nameAttribute() const;  // the diagnostic label, or "" when absent
};

struct Block {
    std::vector<NamedType> parameters;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
};

struct Function {
    std::string name;
    std::string opset;
    std::vector<NamedType> parameters;
    std::vector<std::pair<std::string, Literal>> attributes;
    Block body;
    SourceLocation location;
};

// Opset names, read in this one place. A function's opset is written "ios15" … "ios18" or
// "ios26" in program text and "CoreML5" … "CoreML9" in a package's protobuf program.
// The number of a known name (15 … 18, 26: kernels compare against it); nullopt when unknown.
std::optional<int> opsetNumber(const std::string& name);
// "CoreML7" → "ios17"; text names pass through. Empty when unknown.
std::string opsetTextName(const std::string& name);

struct Program {
    std::string version;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Function> functions;

    const Function* function(const std::string& name) const;
};

}  // namespace coreml
