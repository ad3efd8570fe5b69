#pragma once
// A generic error object: a domain, a numeric code and optionally the error underneath it,
// in the shape platform error objects have. The file downloader reports HTTP statuses with
// the domain "HTTP"; cancellation checks walk the underlying chain. Immutable once thrown.

#include <exception>
#include <string>

#include "sonwright/shared/Error.hpp"

namespace sonwright {

class DomainError : public Error {
public:
    static constexpr const char* httpDomain = "HTTP";
    static constexpr const char* urlErrorDomain = "NSURLErrorDomain";
    static constexpr const char* cocoaErrorDomain = "NSCocoaErrorDomain";

    // Described as "The operation couldn’t be completed. (<domain> error <code>.)".
    DomainError(std::string domain, long code, std::exception_ptr underlying = nullptr);
    // A file error with its own description and the path it concerns.
    DomainError(std::string domain, long code, std::string description, std::string filePath);

    // Cocoa file error codes.
    static constexpr long fileNoSuchFile = 4;
    static constexpr long fileReadCorruptFile = 259;

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::string& filePath() const noexcept { return filePath_; }
    // Only for building chains in tests and adapters; not for errors already shared.
    void setUnderlying(std::exception_ptr underlying) { underlying_ = std::move(underlying); }

private:
    std::string domain_;
    long code_;
    std::exception_ptr underlying_;
    std::string filePath_;
};

}  // namespace sonwright
