#pragma once
// The common shape of the error types that tell their cases apart by kind: the kind, the
// description what() gives, and, for the cases that have them, the file or folder concerned
// (location) and a free-text payload (detail: a message, a name, a field).
//
// An error type derives from it with its kind enumeration and keeps its own factories,
// descriptions and payload accessors; it publishes location() and detail() under these
// names, or under the names its callers know (`using` or a one-line accessor):
//
//     enum class MilErrorKind { malformedBundle, syntaxError };
//     class MilError : public platform::KindedError<MilErrorKind> { ... };  // MilError::Kind
//
// `Base` is the exception type the errors of a layer derive from: std::runtime_error below
// the library, sonwright::Error within it (sonwright::KindedError). An immutable value; safe
// to copy between threads.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

template <typename KindType, typename Base = std::runtime_error>
class KindedError : public Base {
public:
    using Kind = KindType;

    Kind kind() const noexcept { return kind_; }

protected:
    KindedError(Kind kind, std::string description, std::string detail = {}, std::filesystem::path location = {})
        : Base(std::move(description)), kind_(kind), detail_(std::move(detail)), location_(std::move(location)) {}

    // The free-text payload of the case; empty when it has none.
    const std::string& detail() const noexcept { return detail_; }
    // The file or folder the case concerns; empty when it names none.
    const std::filesystem::path& location() const noexcept { return location_; }

private:
    Kind kind_;
    std::string detail_;
    std::filesystem::path location_;
};

}  // namespace platform
