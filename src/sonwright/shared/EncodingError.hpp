#pragma once
// The error of encoding a value record into JSON.
//
// JSON has no text for NaN or the infinities, so a record holding one would be written as
// something that does not read back. Encoders refuse such a value instead, naming the key.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class EncodingErrorKind { invalidValue };

class EncodingError : public KindedError<EncodingErrorKind> {
public:
    // `key` is the key whose value could not be encoded, `value` that value as text.
    static EncodingError invalidValue(const std::string& key, const std::string& value);

    const std::string& key() const noexcept { return detail(); }

private:
    EncodingError(Kind kind, std::string key, std::string description)
        : KindedError(kind, std::move(description), std::move(key)) {}
};

}  // namespace sonwright
