#pragma once
// The dictation program's one error type.
//
// Each case carries its payload and a fixed Swedish description (what()), which callers show
// to the user unchanged. Values; safe to copy between threads.

#include <optional>
#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace tamberlo {

enum class TamberloErrorKind { checksum, http, notInstalled, noMicrophone };

class TamberloError : public sonwright::KindedError<TamberloErrorKind> {
public:
    // A downloaded model file did not match its stored digest.
    static TamberloError checksum(std::string name);
    // The model hub answered a model file's download with a status outside 200 to 299.
    static TamberloError http(std::string name, int status);
    // The speech model is not installed.
    static TamberloError notInstalled();
    // There is no usable audio input.
    static TamberloError noMicrophone();

    // The file name of checksum and http; empty otherwise.
    const std::string& name() const noexcept { return detail(); }
    // The HTTP status of http; nullopt otherwise.
    std::optional<int> status() const noexcept { return status_; }
    // The Swedish text shown to the user; the same as what().
    const std::string& errorDescription() const noexcept { return description(); }

private:
    TamberloError(Kind kind, std::string description, std::string name, std::optional<int> status);

    std::optional<int> status_;
};

}  // namespace tamberlo
