/*
 * Builds a fresh state from the description's state entries, one array per name; an entry without
 * a multi-array constraint throws, since its shape and type come from there.
 */
#include "coreml/ModelBackend.hpp"

namespace coreml {

std::shared_ptr<MLState> ModelBackend::makeState() const {
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    for (const auto& state : description().states) {
        if (!state.multiArrayConstraint) {
            throw MLModelError(MLModelError::Kind::invalidState, "state '" + state.name + "' has no buffer shape");
        }
        buffers[state.name] = MLMultiArray::make(state.multiArrayConstraint->shape, state.multiArrayConstraint->dataType);
    }
    return std::make_shared<MLState>(std::move(buffers));
}

}  // namespace coreml
