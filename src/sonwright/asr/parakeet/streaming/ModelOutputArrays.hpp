#pragma once
// Reading the float outputs of the streaming models whatever float width they were made with.
// Stateless; any thread.

#include <memory>
#include <string_view>

namespace coreml {
class MLMultiArray;
}

namespace sonwright {

struct ModelOutputArrays {
    // `array` itself when it holds 32-bit floats, a 32-bit copy when it holds 16-bit floats.
    // Any other element type, or a null array, is ASRError processingFailed naming `name`.
    static std::shared_ptr<coreml::MLMultiArray> float32(const std::shared_ptr<coreml::MLMultiArray>& array,
                                                         std::string_view name);
};

}  // namespace sonwright
