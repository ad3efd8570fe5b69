#pragma once
// One file of a hub repository listing.

#include <cstdint>
#include <string>

namespace sonwright {

struct RemoteFile {
    std::string path;       // from the repository root, "/"-separated, as the hub gives it
    std::int64_t size = -1;  // bytes as listed; -1 when the listing carries no size

    bool operator==(const RemoteFile&) const = default;
};

}  // namespace sonwright
