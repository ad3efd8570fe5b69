#pragma once
// The error of the option classifier (TessaroFormsManager). An immutable value; what() gives
// the user-readable description. Two errors are equal when kind and payload are.

#include <cstdint>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class TessaroFormsErrorKind {
    invalidOptionCount,  // fewer than 2 or more than 32 options; carries the count
    emptyOption,         // an option without bytes; carries its index
    invalidModel,        // the model does not have the classifier's interface; carries a message
    invalidOutput,       // the model's outputs are unusable; carries a message
    emptyContext,        // a context without bytes
};

class TessaroFormsError : public KindedError<TessaroFormsErrorKind> {
public:
    // "TESSARO-FORMS requires 2–32 options; received <count>."
    static TessaroFormsError invalidOptionCount(std::int64_t count);
    // "TESSARO-FORMS option <index> is empty."
    static TessaroFormsError emptyOption(std::int64_t index);
    // "Invalid TESSARO-FORMS model: <message>"
    static TessaroFormsError invalidModel(std::string message);
    // "Invalid TESSARO-FORMS output: <message>"
    static TessaroFormsError invalidOutput(std::string message);
    // "TESSARO-FORMS requires a nonempty context."
    static TessaroFormsError emptyContext();

    // The count of invalidOptionCount, the index of emptyOption; 0 for the other kinds.
    std::int64_t number() const noexcept { return number_; }
    // The message of invalidModel and invalidOutput; empty for the other kinds.
    const std::string& message() const noexcept { return detail(); }

    bool operator==(const TessaroFormsError& other) const {
        return kind() == other.kind() && number_ == other.number_ && message() == other.message();
    }

private:
    TessaroFormsError(Kind kind, std::string description, std::string message = {}, std::int64_t number = 0)
        : KindedError(kind, std::move(description), std::move(message)), number_(number) {}

    std::int64_t number_;
};

}  // namespace sonwright
