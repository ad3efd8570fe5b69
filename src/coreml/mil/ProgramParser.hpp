#pragma once
// Reads program text ("model.mil") of both syntax generations into a Program.
//
// Accepts the older typed scalars (tensor<int32, []>(1)) and the newer ones (int32(1)),
// C99 hex floats, inf/nan, nested blocks of cond/while_loop, tuple operands and
// BLOBFILE references. Errors are MilError::Kind::syntaxError naming the source, line and
// column. Stateless apart from the text it is given; use one parser per call.

#include <string>
#include <string_view>

#include "coreml/mil/Program.hpp"

namespace coreml {

Program parseProgram(std::string_view text, const std::string& sourceName = "model.mil");

}  // namespace coreml
