#pragma once
// The error raised by the program reader, the weight blob reader and the interpreter.
//
// Kinds tell a corrupt bundle from one that is whole but uses something this runtime
// cannot run, and both from a caller's mistake. what() names the file, line or operation.

#include <stdexcept>
#include <string>

namespace coreml {

class MilError : public std::runtime_error {
public:
    enum class Kind {
        malformedBundle,       // missing or unreadable file, bad JSON, bad blob record
        syntaxError,           // program text that does not parse
        invalidProgram,        // parses, but names an unknown variable or has wrong operands
        unsupportedOperation,  // an operation, parameter value or type this runtime does not run
        missingInput,          // a required input was not given
        inputTypeMismatch,     // an input of a type the function does not accept
        shapeMismatch,         // an input or operand shape the function does not accept
        executionFailed,       // an operation could not run on the values it was given
    };

    MilError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace coreml
