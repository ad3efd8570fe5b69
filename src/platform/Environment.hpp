#pragma once
// Reads environment variables through one replaceable reader.
//
// Library code never calls getenv directly: it asks Environment::get, so that tests can
// inject values with a scoped reader instead of changing the process environment while
// other threads may read it. Thread safe: readers are swapped atomically.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Environment {
public:
    using Reader = std::function<std::optional<std::string>(std::string_view name)>;

    // The variable's value as stored (a present but empty variable gives ""), or nullopt when unset.
    static std::optional<std::string> get(std::string_view name);

    // The first variable of `names` that is present, as stored.
    static std::optional<std::string> firstPresent(std::initializer_list<std::string_view> names);

    // Installs `reader` for every later get; an empty reader restores the process environment.
    // Returns the reader that was installed before, so that a scope can put it back.
    static Reader exchangeReader(Reader reader);

    // The reader over the process's own environment.
    static std::optional<std::string> readProcessEnvironment(std::string_view name);
};

}  // namespace platform
