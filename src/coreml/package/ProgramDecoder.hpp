#pragma once
// Decodes the ML program message of a model package (CoreML.Specification.MILSpec.Program)
// into the same Program the program text reader produces, so that a package and a compiled
// bundle of one model end up as one structure.
//
// Map fields (functions, operation inputs, attributes) keep their wire order for functions and
// are sorted by key for arguments and attributes, as program text prints them. Opset names
// "CoreML5" … "CoreML9" become "ios15" … "ios26". Immediate tensors are decoded per element
// type (packed floats, ints, booleans, strings, 64-bit integers, doubles, or raw little-endian
// bytes for half floats, bytes and sub-byte integers) and checked against their shape.
//
// Throws MLModelError: malformedBundle for wire errors and inconsistent messages (naming the
// function and operation), unsupportedOperation for element types or opsets the runtime does
// not know. Stateless; safe to call from several threads.

#include "coreml/mil/Program.hpp"
#include "coreml/package/ProtobufReader.hpp"

namespace coreml {

Program decodeProgram(ProtobufReader message);

}  // namespace coreml
