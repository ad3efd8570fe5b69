#pragma once
// The dictation program's one error type.
//
// Each case carries its payload and a fixed Swedish description (what()), which callers show
// to the user unchanged. Values; safe to copy between threads.

#include <optional>
#include <string>

#include "sonwright/shared/Error.hpp"

namespace tamberlo {

class TamberloError : public sonwright::Error {
public:
    enum class Kind { checksum, http, notInstalled, noMicrophone };

    // A downloaded model file did not match its stored digest.
    static TamberloError checksum(std::string name);
    // The model hub answered a model file's download with a status outside 200 to 299.
    static TamberloError http(std::string name, int status);
    // The speech model is not installed.
    static TamberloError notInstalled();
    // There is no usable audio input.
    static TamberloError noMicrophone();

    Kind kind() const noexcept { return kind_; }
    // The file name of checksum and http; empty otherwise.
    const std::string& name() const noexcept { return name_; }
    // The HTTP status of http; nullopt otherwise.
    std::optional<int> status() const noexcept { return status_; }
    // The Swedish text shown to the user; the same as what().
    const std::string& errorDescription() const noexcept { return description(); }

private:
    TamberloError(Kind kind, std::string description, std::string name, std::optional<int> status);

    Kind kind_;
    std::string name_;
    std::optional<int> status_;
};

}  // namespace tamberlo
