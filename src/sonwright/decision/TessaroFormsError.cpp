/*
 * Builds the errors of the TESSARO-FORMS code, each factory pairing one kind with its message and,
 * where there is one, the offending number or detail. Nothing is checked here; callers decide when
 * an error applies.
 */
#include "sonwright/decision/TessaroFormsError.hpp"

namespace sonwright {

TessaroFormsError TessaroFormsError::invalidOptionCount(std::int64_t count) {
    return TessaroFormsError(Kind::invalidOptionCount,
                             "TESSARO-FORMS requires 2\u201332 options; received " + std::to_string(count) + ".", {},
                             count);
}

TessaroFormsError TessaroFormsError::emptyOption(std::int64_t index) {
    // The index is printed as passed, without adding 1.
    return TessaroFormsError(Kind::emptyOption, "TESSARO-FORMS option " + std::to_string(index) + " is empty.", {},
                             index);
}

TessaroFormsError TessaroFormsError::invalidModel(std::string message) {
    // The bare message is passed along beside the prefixed one.
    return TessaroFormsError(Kind::invalidModel, "Invalid TESSARO-FORMS model: " + message, message);
}

TessaroFormsError TessaroFormsError::invalidOutput(std::string message) {
    return TessaroFormsError(Kind::invalidOutput, "Invalid TESSARO-FORMS output: " + message, message);
}

TessaroFormsError TessaroFormsError::emptyContext() {
    return TessaroFormsError(Kind::emptyContext, "TESSARO-FORMS requires a nonempty context.");
}

}  // namespace sonwright
