#pragma once
// The error raised by the program reader, the weight blob reader and the interpreter.
//
// Kinds tell a corrupt bundle from one that is whole but uses something this runtime
// cannot run, and both from a caller's mistake. what() names the file, line or operation.

#include <string>

#include "platform/KindedError.hpp"

namespace coreml {

enum class MilErrorKind {
    malformedBundle,       // missing or unreadable file, bad JSON, bad blob record
    syntaxError,           // program text that does not parse
    invalidProgram,        // parses, but names an unknown variable or has wrong operands
    unsupportedOperation,  // an operation, parameter value or type this runtime does not run
    missingInput,          // a required input was not given
    inputTypeMismatch,     // an input of a type the function does not accept
    shapeMismatch,         // an input or operand shape the function does not accept
    executionFailed,       // an operation could not run on the values it was given
};

class MilError : public platform::KindedError<MilErrorKind> {
public:
    MilError(Kind kind, const std::string& description) : KindedError(kind, description) {}
};

}  // namespace coreml
