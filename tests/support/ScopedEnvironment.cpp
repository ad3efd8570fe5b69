/*
 * Replaces the reader behind platform::Environment with one that answers from a map, and puts the
 * former one back on destruction. Nested objects must therefore end in reverse order of creation.
 */
#include "support/ScopedEnvironment.hpp"

namespace testsupport {

ScopedEnvironment::ScopedEnvironment(Variables variables, bool inherit)
    : ScopedEnvironment(std::map<std::string, std::string>(variables), inherit) {}

ScopedEnvironment::ScopedEnvironment(std::map<std::string, std::string> variables, bool inherit) {
    previous_ = platform::Environment::exchangeReader(
        [variables = std::move(variables), inherit](std::string_view name) -> std::optional<std::string> {
            // The map wins over the real environment, and a variable set to an empty text still
            // counts as found.
            if (auto it = variables.find(std::string(name)); it != variables.end()) return it->second;
            if (inherit) return platform::Environment::readProcessEnvironment(name);
            // Without inherit, a name outside the map reads as unset even if the process has it.
            return std::nullopt;
        });
}

ScopedEnvironment::~ScopedEnvironment() { platform::Environment::exchangeReader(std::move(previous_)); }

}  // namespace testsupport
