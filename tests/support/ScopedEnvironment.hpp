#pragma once
// Replaces what platform::Environment reads for the lifetime of the object, without touching
// the process environment. Variables not given are unset, unless `inherit` is true, in which
// case they fall through to the process environment.

#include <map>
#include <string>

#include "platform/Environment.hpp"

namespace testsupport {

class ScopedEnvironment {
public:
    using Variables = std::initializer_list<std::pair<const std::string, std::string>>;
    explicit ScopedEnvironment(Variables variables = {}, bool inherit = false);
    explicit ScopedEnvironment(std::map<std::string, std::string> variables, bool inherit = false);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    platform::Environment::Reader previous_;
};

}  // namespace testsupport
