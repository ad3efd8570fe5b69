#pragma once
// The root of the library's error types, and the one way the library ends the process.
//
// Each model family derives one error type from KindedError (KindedError.hpp), an Error with
// an enum class Kind for its cases; what() gives the user-readable description.

#include <exception>
#include <stop_token>
#include <string>
#include <string_view>

namespace sonwright {

class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

private:
    std::string description_;
};

// Thrown by cancellable operations at their checkpoints once a stop was requested.
class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
};

// A checkpoint of a cancellable operation: CancellationError once `stop` was requested.
inline void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// For a broken invariant only: logs the message at fault level under `category`, then aborts.
[[noreturn]] void fatalError(std::string_view message, std::string_view category = "Fatal");

}  // namespace sonwright
