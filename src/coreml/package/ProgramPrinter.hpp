#pragma once
// Writes a Program as program text ("model.mil") that the program text reader accepts and
// reads back to the same program.
//
// Scalars use the short spelling of version 1.3 files (int32(1), string("x")); tensors are
// tensor<DT, [shape]>(payload) with a flat row-major payload or a BLOBFILE reference; floats
// print as C99 hex floats so that every value reads back bit for bit. Arguments and
// attributes print in the order the program holds them.
//
// Throws MLModelError malformedBundle when a name cannot be written as a program identifier
// ([A-Za-z_][A-Za-z0-9_@]*). Stateless; safe to call from several threads.

#include <string>

#include "coreml/mil/Program.hpp"

namespace coreml {

std::string printProgram(const Program& program);

// One typed value as it appears after "val = " (exposed for tests).
std::string printLiteral(const Literal& literal);

// A type in the short spelling: "fp32" for scalars, "tensor<fp16, [1, ?]>" otherwise.
std::string printType(const TypeSpec& type);

}  // namespace coreml
