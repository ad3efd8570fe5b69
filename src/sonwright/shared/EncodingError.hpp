#pragma once
// The error of encoding a value record into JSON.
//
// JSON has no text for NaN or the infinities, so a record holding one would be written as
// something that does not read back. Encoders refuse such a value instead, naming the key.

#include <string>

#include "sonwright/shared/Error.hpp"

namespace sonwright {

class EncodingError : public Error {
public:
    enum class Kind { invalidValue };

    // `key` is the key whose value could not be encoded, `value` that value as text.
    static EncodingError invalidValue(const std::string& key, const std::string& value);

    Kind kind() const noexcept { return kind_; }
    const std::string& key() const noexcept { return key_; }

private:
    EncodingError(Kind kind, std::string key, std::string description)
        : Error(std::move(description)), kind_(kind), key_(std::move(key)) {}

    Kind kind_;
    std::string key_;
};

}  // namespace sonwright
