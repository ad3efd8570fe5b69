/*
 * Looks up a state's buffers by name. Neither method takes the state's mutex, which lets
 * withMultiArray call multiArray while already holding that non-recursive lock.
 */
#include "coreml/MLState.hpp"

#include "coreml/MLModelError.hpp"

namespace coreml {

std::set<std::string> MLState::stateNames() const {
    std::set<std::string> names;
    for (const auto& entry : buffers_) names.insert(entry.first);
    return names;
}

std::shared_ptr<MLMultiArray> MLState::multiArray(const std::string& name) const {
    auto it = buffers_.find(name);
    if (it == buffers_.end()) throw MLModelError(MLModelError::Kind::invalidState, "the state has no buffer '" + name + "'");
    return it->second;
}

}  // namespace coreml
