/*
 * Builds the encoding error, keeping the key separately from the sentence that quotes it.
 */
#include "sonwright/shared/EncodingError.hpp"

namespace sonwright {

EncodingError EncodingError::invalidValue(const std::string& key, const std::string& value) {
    return EncodingError(Kind::invalidValue, key,
                         "Cannot encode \"" + key + "\": " + value + " is not a finite number");
}

}  // namespace sonwright
