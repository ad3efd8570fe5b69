// Stand-in until the program interpreter is built in: refuses every bundle, telling a missing
// bundle apart from one that is present but cannot be run.

#include "coreml/BundleLoader.hpp"

namespace coreml {

std::shared_ptr<ModelBackend> loadCompiledBundle(const std::filesystem::path& bundlePath,
                                                 const MLModelConfiguration& /*configuration*/) {
    std::error_code error;
    if (!std::filesystem::is_directory(bundlePath, error)) {
        throw MLModelError(MLModelError::Kind::malformedBundle,
                           "model bundle '" + bundlePath.string() + "' is not a folder or does not exist");
    }
    throw MLModelError(MLModelError::Kind::unsupportedOperation,
                       "cannot run model bundle '" + bundlePath.string() + "': no program interpreter is built in");
}

}  // namespace coreml
